// The job side of the worker-node manager: reports on jobs, dispatch by role and capability,
// node loss, cancel, pruning, submission and the statistics document.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <set>

#include "common/JsonParse.h"
#include "common/Logger.h"
#include "common/SourceLog.h"
#include "processor/IWSSession.h"
#include "processor/can/CanManager.h"
#include "processor/can/CanText.h"

namespace Processor {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& ReportLog() {
    static Common::SourceLogThrottle throttle;
    return throttle;
}

}  // namespace

using nlohmann::json;

namespace {

constexpr std::string_view kArtifactStatus = "artifact_ready";
// An event record kept with a job; a larger report keeps its type and status only.
constexpr size_t kMaxEventBytes = 64 * 1024;
// The statistics document ({"jobs": [{"events": [record]}]}) holds an event record four levels
// down, and the server reads that document back through its outside-input reader: a record
// nesting deeper than this would make the whole document unreadable.
constexpr size_t kMaxEventDepth = Common::kMaxJsonDepth - 4;

// Job types that only nodes of one role may take, whatever the submitter targeted.
struct RoleRule {
    std::string_view type_prefix;
    std::string_view role;
};
constexpr RoleRule kRoleRules[] = {
    {"rtc.", "rtc-translator"},
    {"recording.", "recorder"},
};

bool IsTerminal(const std::string& status) {
    return status == "completed" || status == "failed" || status == "cancelled";
}

// The states ICanJobs calls active: the job holds, or is about to hold, its node.
bool IsActive(const std::string& status) {
    return status == "pending" || status == "dispatched" || status == "accepted" ||
           status == "acknowledged" || status == "running";
}

std::string Reply(int code, std::string_view message, json extra, int* status) {
    if (status) *status = code;
    extra["message"] = message;
    extra["result"] = code;
    return CanText::Dump(extra);
}

std::string MakeJobId(int64_t nowMs) {
    static std::atomic<uint64_t> counter{0};
    return fmt::format("{:x}{:x}", nowMs, counter.fetch_add(1));
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// A node serving WebRTC hosts many endpoints at once, each with its own start, candidate and
// stop jobs: such jobs neither wait for the node to be free nor keep it busy for other jobs.
bool SharesNode(const std::string& jobType) { return StartsWith(jobType, "rtc."); }

// A candidate or stop job of an endpoint says all it has to say once a node took it: nothing
// waits for its end, so it may give way like a finished job.
bool Delivered(const CanManager::Job& job) {
    return (job.job_type == "rtc.endpoint.ice" || job.job_type == "rtc.endpoint.stop") &&
           job.status != "pending" && IsActive(job.status);
}

bool Prunable(const CanManager::Job& job) { return IsTerminal(job.status) || Delivered(job); }

}  // namespace

// ---- reports from nodes ----

void CanManager::HandleReport(std::unique_lock<std::mutex>& lock, const Session& session,
                              Node& node, const std::string& type, const json& message) {
    ++node.events_in;
    const std::string jobId = CanText::Text(message, "job_id");
    const std::string status = CanText::Text(message, "status");
    const std::string text = CanText::Dump(message);
    const auto job = jobId.empty() ? jobs_.end() : jobs_.find(jobId);
    // Only the link the job went to speaks for it; anything else changes nothing and reaches
    // neither the observer nor the job's handler.
    const bool holder = job != jobs_.end() && job->second.assigned_session.lock() == session;
    bool finished = false;
    bool toObserver = holder;
    if (holder) {
        Job& j = job->second;
        j.updated_at = clock_();
        if (!IsTerminal(j.status)) {
            if (type == "job_ack") j.status = status.empty() ? "acknowledged" : status;
            else if (type == "error") j.status = "failed";
            else if (!status.empty()) j.status = status;
        }
        json record = {{"status", status}, {"time", NowMs()}, {"type", type}};
        for (const char* key : {"data", "message"}) {
            if (const auto it = message.find(key); it != message.end()) record[key] = *it;
        }
        AppendEventLocked(j, CanText::Dump(record));
        finished = IsTerminal(j.status);
        // Recording artifacts are indexed only from a recorder working on a recording.
        if (status == kArtifactStatus &&
            (node.role != "recorder" || !StartsWith(j.job_type, "recording."))) {
            toObserver = false;
        }
    }
    JobEventHandler handler;
    if (holder) {
        if (const auto h = handlers_.find(jobId); h != handlers_.end()) {
            handler = h->second;
            if (finished) handlers_.erase(h);
        }
    }
    const JobEventObserver observer = toObserver ? jobEvent_ : JobEventObserver();
    const std::string nodeId = node.node_id;
    if (finished) DispatchPendingLocked();
    lock.unlock();

    if (holder || jobId.empty()) {
        Common::LogFromSource(ReportLog(), Common::SourceKey(session.get()),
                              *Common::GetLogger(Common::kSystemLogger), spdlog::level::info,
                              "CAN event received (node_id: {}, type: {}, job_id: {}, status: {})",
                              nodeId, type, jobId.empty() ? "-" : jobId,
                              status.empty() ? "-" : status);
    } else {
        Common::LogFromSource(ReportLog(), Common::SourceKey(session.get()),
                              *Common::GetLogger(Common::kErrorLogger), spdlog::level::warn,
                              "CAN event ignored from a node not holding the job (node_id: {}, "
                              "type: {}, job_id: {})",
                              nodeId, type, jobId);
    }
    if (observer) observer(text);
    if (handler) handler(text);
}

void CanManager::AppendEventLocked(Job& job, std::string record) const {
    if (record.size() > kMaxEventBytes || Common::FindExcessNesting(record, kMaxEventDepth) != 0) {
        // Kept without what the node sent along, so that the statistics stay readable.
        json small;
        if (!Common::ParseJson(record, small) || !small.is_object()) small = json::object();
        small.erase("data");
        small.erase("message");
        small["truncated"] = true;
        record = CanText::Dump(small);
    }
    job.events.push_back(std::move(record));
    const size_t keep = static_cast<size_t>(MaxEventsPerJob());
    if (keep > 0 && job.events.size() > keep) {
        job.events.erase(job.events.begin(),
                         job.events.begin() + static_cast<std::ptrdiff_t>(job.events.size() - keep));
    }
}

// ---- dispatch ----

bool CanManager::NodeMatchesJob(const Node& node, const Job& job) const {
    if (!node.authorized || node.node_id.empty()) return false;
    if (!job.target_node_id.empty() && job.target_node_id != node.node_id) return false;
    if (!job.target_role.empty() && job.target_role != node.role) return false;
    if (!job.required_capability.empty() &&
        std::find(node.capabilities.begin(), node.capabilities.end(), job.required_capability) ==
            node.capabilities.end()) {
        return false;
    }
    // A browser takes only what is addressed to browsers or to itself.
    if (node.control && job.target_role != CanText::kBrowserRole &&
        job.target_node_id != node.node_id) {
        return false;
    }
    for (const RoleRule& rule : kRoleRules) {
        if (StartsWith(job.job_type, rule.type_prefix) &&
            (node.control || node.role != rule.role)) {
            return false;
        }
    }
    return true;
}

bool CanManager::NodeHasActiveJobLocked(const std::string& nodeId) const {
    if (nodeId.empty()) return false;
    for (const auto& [id, job] : jobs_) {
        if (job.assigned_node_id == nodeId && !IsTerminal(job.status)) return true;
    }
    return false;
}

std::set<std::string> CanManager::BusyNodesLocked() const {
    std::set<std::string> busy;
    for (const auto& [id, job] : jobs_) {
        if (!job.assigned_node_id.empty() && !IsTerminal(job.status) &&
            !SharesNode(job.job_type)) {
            busy.insert(job.assigned_node_id);
        }
    }
    return busy;
}

bool CanManager::DispatchJobLocked(Job& job) {
    if (job.status != "pending") return false;
    std::set<std::string> busy = BusyNodesLocked();
    return DispatchJobLocked(job, busy);
}

bool CanManager::DispatchJobLocked(Job& job, std::set<std::string>& busy) {
    if (job.status != "pending") return false;
    for (const auto& [session, node] : nodes_) {
        if (!NodeMatchesJob(node, job)) continue;
        const bool shared = SharesNode(job.job_type);
        if (!shared && busy.count(node.node_id) > 0) continue;
        json payload;
        if (!Common::ParseJson(job.payload, payload)) payload = json::object();
        const json message = {{"job_id", job.job_id},
                              {"job_type", job.job_type},
                              {"payload", std::move(payload)},
                              {"server_time", NowMs()},
                              {"type", "job"}};
        session->write(CanText::Dump(message));
        job.assigned_node_id = node.node_id;
        job.assigned_session = session;
        job.status = "dispatched";
        job.updated_at = clock_();
        if (!shared) busy.insert(node.node_id);
        Common::GetLogger(Common::kSystemLogger)
            ->info("CAN job dispatched (job_id: {}, job_type: {}, node_id: {})", job.job_id,
                   job.job_type, node.node_id);
        return true;
    }
    return false;
}

// One pass in job-id order; the busy set is built once, so a pass costs jobs x nodes.
void CanManager::DispatchPendingLocked() {
    std::set<std::string> busy;
    bool built = false;
    for (auto& [id, job] : jobs_) {
        if (job.status != "pending") continue;
        if (!built) {
            busy = BusyNodesLocked();
            built = true;
        }
        DispatchJobLocked(job, busy);
    }
}

bool CanManager::SendCancelLocked(const Job& job, const std::string& reason) {
    if (job.assigned_node_id.empty()) return false;
    const Session session = job.assigned_session.lock();
    if (!session || nodes_.count(session) == 0) return false;
    const json message = {{"job_id", job.job_id},
                          {"job_type", job.job_type},
                          {"reason", reason},
                          {"server_time", NowMs()},
                          {"type", "job_cancel"}};
    session->write(CanText::Dump(message));
    return true;
}

size_t CanManager::FailAssignedJobsLocked(const std::string& nodeId, const std::string& reason) {
    if (nodeId.empty()) return 0;
    const auto now = clock_();
    size_t failed = 0;
    for (auto& [id, job] : jobs_) {
        if (job.assigned_node_id != nodeId || IsTerminal(job.status)) continue;
        job.status = "failed";
        job.updated_at = now;
        handlers_.erase(id);
        AppendEventLocked(job, CanText::Dump({{"message", reason},
                                              {"node_id", nodeId},
                                              {"status", "failed"},
                                              {"time", NowMs()},
                                              {"type", "node_closed"}}));
        ++failed;
    }
    return failed;
}

// ---- pruning ----

void CanManager::PruneJobsLocked(bool makeRoom) {
    const auto now = clock_();
    // A job no node ever took does not wait for ever: it fails and becomes prunable.
    if (const int pendingTtl = PendingJobTtl(); pendingTtl > 0) {
        for (auto& [id, job] : jobs_) {
            if (job.status != "pending" || now - job.created_at <= std::chrono::seconds(pendingTtl))
                continue;
            job.status = "failed";
            job.updated_at = now;
            handlers_.erase(id);
            AppendEventLocked(job, CanText::Dump({{"message", "can_job_expired"},
                                                  {"status", "failed"},
                                                  {"time", NowMs()},
                                                  {"type", "expired"}}));
        }
    }
    if (const int ttl = FinishedJobTtl(); ttl > 0) {
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (IsTerminal(it->second.status) &&
                now - it->second.updated_at > std::chrono::seconds(ttl)) {
                handlers_.erase(it->first);
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
    }
    const size_t limit = static_cast<size_t>(MaxJobs());
    if (limit == 0) return;
    // A submission needs one free place: finished jobs give way to it, oldest first.
    const size_t target = makeRoom ? limit - 1 : limit;
    if (jobs_.size() <= target) return;
    std::vector<JobMap::iterator> finished;
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (Prunable(it->second)) finished.push_back(it);
    }
    // The oldest finished jobs go (on equal times the first in job-id order): one linear
    // selection rather than a sort, since a full table prunes at every submission.
    const size_t excess = std::min(jobs_.size() - target, finished.size());
    const auto older = [](const JobMap::iterator& a, const JobMap::iterator& b) {
        return a->second.updated_at != b->second.updated_at
                   ? a->second.updated_at < b->second.updated_at
                   : a->first < b->first;
    };
    if (excess < finished.size()) {
        std::nth_element(finished.begin(), finished.begin() + static_cast<std::ptrdiff_t>(excess),
                         finished.end(), older);
    }
    for (size_t i = 0; i < excess; ++i) {
        handlers_.erase(finished[i]->first);
        jobs_.erase(finished[i]);
    }
}

// ---- submission, cancel, statistics ----

std::string CanManager::SubmitJobJson(std::string_view body, int* status,
                                      JobEventHandler handler) {
    if (!IsEnabled()) return Reply(503, "CAN is disabled", json::object(), status);
    json request;
    if (!Common::ParseJson(body, request) || !request.is_object()) {
        return Reply(400, "Invalid CAN job JSON", json::object(), status);
    }
    for (const char* key :
         {"job_id", "job_type", "target_node_id", "target_role", "required_capability"}) {
        const auto it = request.find(key);
        if (it != request.end() && !it->is_string()) {
            return Reply(400, "Invalid CAN job JSON", json::object(), status);
        }
    }
    Job job;
    job.job_id = CanText::Text(request, "job_id");
    if (job.job_id.empty()) job.job_id = MakeJobId(NowMs());
    job.job_type = CanText::Text(request, "job_type");
    job.target_node_id = CanText::Text(request, "target_node_id");
    job.target_role = CanText::Text(request, "target_role");
    job.required_capability = CanText::Text(request, "required_capability");
    job.status = "pending";
    job.created_at = job.updated_at = clock_();
    const auto payload = request.find("payload");
    job.payload = payload == request.end() ? "{}" : CanText::Dump(*payload);
    if (payload != request.end()) job.conference_tag = CanText::Text(*payload, "conference_tag");
    if (job.job_type.empty()) return Reply(400, "job_type is required", json::object(), status);

    std::lock_guard lock(mutex_);
    return InsertJobLocked(std::move(job), std::move(handler), status);
}

std::string CanManager::InsertJobLocked(Job job, JobEventHandler handler, int* status) {
    PruneJobsLocked(true);
    if (jobs_.count(job.job_id) > 0) {
        return Reply(409, "CAN job already exists", {{"job_id", job.job_id}}, status);
    }
    if (const int limit = MaxJobs(); limit > 0 && jobs_.size() >= static_cast<size_t>(limit)) {
        return Reply(429, "CAN job queue limit exceeded", {{"max_jobs", limit}}, status);
    }
    if (const int rtcLimit = MaxRtcJobs(); rtcLimit > 0 && SharesNode(job.job_type)) {
        const auto rtcJobs = std::count_if(jobs_.begin(), jobs_.end(), [](const auto& entry) {
            return SharesNode(entry.second.job_type) && !Prunable(entry.second);
        });
        if (rtcJobs >= rtcLimit) {
            return Reply(429, "CAN RTC job limit exceeded", {{"max_rtc_jobs", rtcLimit}}, status);
        }
    }
    const std::string id = job.job_id;
    Job& stored = jobs_.emplace(id, std::move(job)).first->second;
    if (handler) handlers_[id] = std::move(handler);
    DispatchJobLocked(stored);
    if (status) *status = 200;
    return JobToJson(stored);
}

std::string CanManager::CancelJobJson(std::string_view body, int* status) {
    json request;
    if (!Common::ParseJson(body, request) || !request.is_object()) {
        return Reply(400, "Invalid CAN cancel JSON", json::object(), status);
    }
    for (const char* key : {"job_id", "reason"}) {
        const auto it = request.find(key);
        if (it != request.end() && !it->is_string()) {
            return Reply(400, "Invalid CAN cancel JSON", json::object(), status);
        }
    }
    const std::string jobId = CanText::Text(request, "job_id");
    const std::string reason =
        request.contains("reason") ? CanText::Text(request, "reason") : "cancelled_by_admin";
    if (jobId.empty()) return Reply(400, "job_id is required", json::object(), status);

    std::lock_guard lock(mutex_);
    return CancelJobLocked(jobId, reason, status);
}

std::string CanManager::CancelJobLocked(const std::string& jobId, const std::string& reason,
                                        int* status) {
    const auto it = jobs_.find(jobId);
    if (it == jobs_.end()) return Reply(404, "CAN job not found", {{"job_id", jobId}}, status);
    Job& job = it->second;
    if (IsTerminal(job.status)) {
        return Reply(409, "CAN job is already finished",
                     {{"job_id", jobId}, {"status", job.status}}, status);
    }
    const bool sent = SendCancelLocked(job, reason);
    handlers_.erase(jobId);
    job.status = "cancelled";
    job.updated_at = clock_();
    AppendEventLocked(job, CanText::Dump({{"message", reason},
                                          {"sent_to_worker", sent},
                                          {"status", "cancelled"},
                                          {"time", NowMs()},
                                          {"type", "job_cancel"}}));
    Common::GetLogger(Common::kSystemLogger)
        ->info("CAN job cancelled (job_id: {}, job_type: {}, assigned_node_id: {}, "
               "sent_to_worker: {})",
               jobId, job.job_type, job.assigned_node_id.empty() ? "-" : job.assigned_node_id,
               sent ? "Y" : "N");
    if (status) *status = 200;
    std::string reply = JobToJson(job);
    // The node it held is free now: jobs waiting for it need not wait for another trigger.
    DispatchPendingLocked();
    return reply;
}

void CanManager::RemoveJobHandler(const std::string& jobId) {
    std::lock_guard lock(mutex_);
    handlers_.erase(jobId);
}

// ---- the typed seam ----

bool CanManager::HasActiveJobLocked(std::string_view jobType,
                                    std::string_view conferenceTag) const {
    for (const auto& [id, job] : jobs_) {
        if (job.job_type == jobType && job.conference_tag == conferenceTag && IsActive(job.status))
            return true;
    }
    return false;
}

std::vector<CanJobInfo> CanManager::FindActiveJobs(std::string_view jobType,
                                                   std::string_view conferenceTag) {
    std::vector<CanJobInfo> found;
    if (conferenceTag.empty()) return found;
    {
        std::lock_guard lock(mutex_);
        PruneJobsLocked(false);
        for (const auto& [id, job] : jobs_) {
            if (job.job_type != jobType || job.conference_tag != conferenceTag ||
                !IsActive(job.status))
                continue;
            found.push_back({job.job_id, job.job_type, job.status, job.conference_tag,
                             job.updated_at});
        }
    }
    std::sort(found.begin(), found.end(), [](const CanJobInfo& a, const CanJobInfo& b) {
        return a.updated_at > b.updated_at;
    });
    return found;
}

CanJobReply CanManager::SubmitJob(const CanJobRequest& request) {
    CanJobReply out;
    if (!IsEnabled()) {
        out.body = Reply(503, "CAN is disabled", json::object(), &out.status);
        return out;
    }
    if (request.job_type.empty()) {
        out.body = Reply(400, "job_type is required", json::object(), &out.status);
        return out;
    }
    json payload;
    if (!Common::ParseJson(request.payload, payload)) {
        out.body = Reply(400, "Invalid CAN job JSON", json::object(), &out.status);
        return out;
    }
    const std::string tag = CanText::Text(payload, "conference_tag");
    const auto blocked = [&] {
        return request.one_per_conference && !tag.empty() &&
               HasActiveJobLocked(request.job_type, tag);
    };
    if (request.one_per_conference) {
        // Asked before the preparation, which may mint a service token for nothing.
        std::lock_guard lock(mutex_);
        if (blocked()) {
            out.already_active = true;
            return out;
        }
    }
    if (preparer_) {
        if (std::string refusal = preparer_(request.job_type, payload, &out.status);
            !refusal.empty()) {
            out.body = std::move(refusal);
            return out;
        }
    }
    Job job;
    job.job_id = MakeJobId(NowMs());
    job.job_type = request.job_type;
    job.target_role = request.target_role;
    job.required_capability = request.required_capability;
    job.status = "pending";
    job.created_at = job.updated_at = clock_();
    job.payload = CanText::Dump(payload);
    job.conference_tag = CanText::Text(payload, "conference_tag");
    const std::string id = job.job_id;

    std::lock_guard lock(mutex_);
    // Asked again with the submission: joins arriving together find the first one's job.
    if (blocked()) {
        out.already_active = true;
        out.status = 0;
        return out;
    }
    out.body = InsertJobLocked(std::move(job), {}, &out.status);
    if (out.status == 200) out.job_id = id;
    return out;
}

CanJobReply CanManager::CancelJob(const std::string& jobId, const std::string& reason) {
    CanJobReply out;
    if (jobId.empty()) {
        out.body = Reply(400, "job_id is required", json::object(), &out.status);
        return out;
    }
    out.job_id = jobId;
    std::lock_guard lock(mutex_);
    out.body = CancelJobLocked(jobId, reason, &out.status);
    return out;
}

namespace {

json JobObject(const CanManager::Job& job) {
    json payload;
    if (!Common::ParseJson(job.payload, payload)) payload = json::object();
    json events = json::array();
    for (const std::string& e : job.events) {
        json record;
        if (!Common::ParseJson(e, record)) record = json::object();
        events.push_back(CanText::Redacted(record));
    }
    return {{"assigned_node_id", job.assigned_node_id},
            {"created_at", CanText::UnixMs(job.created_at)},
            {"events", std::move(events)},
            {"job_id", job.job_id},
            {"job_type", job.job_type},
            {"payload", CanText::Redacted(payload)},
            {"required_capability", job.required_capability},
            {"status", job.status},
            {"target_node_id", job.target_node_id},
            {"target_role", job.target_role},
            {"updated_at", CanText::UnixMs(job.updated_at)}};
}

json NodeObject(const CanManager::Node& n) {
    json node = {{"authorized", n.authorized},
                 {"capabilities", n.capabilities},
                 {"connected_at", CanText::UnixMs(n.connected_at)},
                 {"events_in", n.events_in},
                 {"last_heartbeat_ms", n.last_heartbeat_ms},
                 {"last_seen", CanText::UnixMs(n.last_seen)},
                 {"messages_in", n.messages_in},
                 {"node_id", n.node_id},
                 {"role", n.role},
                 {"version", n.version}};
    json heartbeat;
    if (!n.heartbeat.empty() && Common::ParseJson(n.heartbeat, heartbeat)) {
        node["heartbeat"] = std::move(heartbeat);
    }
    return node;
}

}  // namespace

std::string CanManager::JobToJson(const Job& job) const {
    return CanText::Dump({{"job", JobObject(job)}, {"result", 200}});
}

std::optional<CanManager::Job> CanManager::FindJob(const std::string& jobId) const {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(jobId);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
}

std::string CanManager::StatsJson() {
    const size_t limit = static_cast<size_t>(MaxStatsJobs());
    json doc = {{"enabled", IsEnabled()},
                {"finished_job_ttl_sec", FinishedJobTtl()},
                {"max_events_per_job", MaxEventsPerJob()},
                {"max_jobs", MaxJobs()},
                {"max_stats_jobs", limit}};
    json nodes = json::array();
    json jobs = json::array();
    std::lock_guard lock(mutex_);
    PruneJobsLocked(false);
    for (const auto& [session, node] : nodes_) nodes.push_back(NodeObject(node));
    std::vector<const Job*> active;
    std::vector<const Job*> finished;
    for (const auto& [id, job] : jobs_) (IsTerminal(job.status) ? finished : active).push_back(&job);
    const auto newest = [](const Job* a, const Job* b) { return a->updated_at > b->updated_at; };
    std::sort(active.begin(), active.end(), newest);
    std::sort(finished.begin(), finished.end(), newest);
    size_t finishedShown = finished.size();
    if (limit > 0) finishedShown = limit > active.size() ? std::min(limit - active.size(), finished.size()) : 0;
    for (const Job* j : active) jobs.push_back(JobObject(*j));
    for (size_t i = 0; i < finishedShown; ++i) jobs.push_back(JobObject(*finished[i]));
    if (limit > 0 && jobs_.size() > limit) {
        doc["jobs_truncated"] = true;
        doc["jobs_total"] = jobs_.size();
        doc["jobs_active"] = active.size();
        doc["jobs_terminal"] = finished.size();
        if (active.size() > limit) doc["jobs_active_over_limit"] = true;
    }
    doc["jobs"] = std::move(jobs);
    doc["nodes"] = std::move(nodes);
    return CanText::Dump(doc);
}

}  // namespace Processor
