// The submission side of the job table: submission and cancel (JSON and typed), the active-job
// queries and the statistics document.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Logger.h"
#include "processor/can/CanJobRules.h"
#include "processor/can/CanManager.h"
#include "processor/can/CanText.h"

namespace Processor {

using nlohmann::json;
using namespace CanJobRules;

namespace {

// Completes `extra`, taken by value, with "message" and "result", overwriting those keys if it
// already has them. The code goes out twice, in the body as "result" and through `status`, which
// may be null when the caller wants only the text.
std::string Reply(int code, std::string_view message, json extra, int* status) {
    if (status) *status = code;
    extra["message"] = message;
    extra["result"] = code;
    return CanText::Dump(extra);
}

// Joins the time in hex with a process-wide counter, so two ids made in the same millisecond still
// differ: time 255 with counter 16 gives "ff10". The counter is atomic because ids are made before
// mutex_ is taken.
std::string MakeJobId(int64_t nowMs) {
    static std::atomic<uint64_t> counter{0};
    return fmt::format("{:x}{:x}", nowMs, counter.fetch_add(1));
}

}  // namespace

// ---- submission, cancel, statistics ----

std::string CanManager::SubmitJobJson(std::string_view body, int* status,
                                      JobEventHandler handler) {
    // Parsing and checking run without mutex_, since nothing before InsertJobLocked touches the
    // job table; a large body therefore does not hold up the links.
    if (!IsEnabled()) return Reply(503, "CAN is disabled", json::object(), status);
    json request;
    if (!Common::ParseJson(body, request) || !request.is_object()) {
        return Reply(400, "Invalid CAN job JSON", json::object(), status);
    }
    // A key that is present must hold a string, so a null or a number is refused with 400 instead
    // of passing for a missing one. Keys left out are accepted here.
    for (const char* key :
         {"job_id", "job_type", "target_node_id", "target_role", "required_capability"}) {
        const auto it = request.find(key);
        if (it != request.end() && !it->is_string()) {
            return Reply(400, "Invalid CAN job JSON", json::object(), status);
        }
    }
    Job job;
    job.job_id = CanText::Text(request, "job_id");
    // A caller may bring its own id, and InsertJobLocked answers 409 if it is taken; an id is made
    // up only when none is given.
    if (job.job_id.empty()) job.job_id = MakeJobId(NowMs());
    job.job_type = CanText::Text(request, "job_type");
    job.target_node_id = CanText::Text(request, "target_node_id");
    job.target_role = CanText::Text(request, "target_role");
    job.required_capability = CanText::Text(request, "required_capability");
    job.status = "pending";
    job.created_at = job.updated_at = clock_();
    const auto payload = request.find("payload");
    // The payload is kept as text. A request without one gets an empty object, which JobObject can
    // parse back.
    job.payload = payload == request.end() ? "{}" : CanText::Dump(*payload);
    if (payload != request.end()) job.conference_tag = CanText::Text(*payload, "conference_tag");
    if (job.job_type.empty()) return Reply(400, "job_type is required", json::object(), status);

    std::lock_guard lock(mutex_);
    return InsertJobLocked(std::move(job), std::move(handler), status);
}

// The caller must hold mutex_. Pruning comes first so that the checks see the trimmed table; then
// a duplicate id gives 409 and a full table 429. All refusals come before the first insert, so a
// refused job leaves neither a job nor a handler behind.
std::string CanManager::InsertJobLocked(Job job, JobEventHandler handler, int* status) {
    PruneJobsLocked(true);
    if (jobs_.count(job.job_id) > 0) {
        return Reply(409, "CAN job already exists", {{"job_id", job.job_id}}, status);
    }
    // A limit of 0 means no limit. The test runs before the insert, so with max_jobs 3 a third job
    // is accepted and a fourth refused. Finished jobs still in the table count too.
    if (const int limit = MaxJobs(); limit > 0 && jobs_.size() >= static_cast<size_t>(limit)) {
        return Reply(429, "CAN job queue limit exceeded", {{"max_jobs", limit}}, status);
    }
    // Finished jobs, and candidate or stop jobs a node already took, do not use up this limit.
    // With max_rtc_jobs 2, one running "rtc." job of another type and five dispatched
    // "rtc.endpoint.ice" jobs count as 1, so one more is accepted.
    if (const int rtcLimit = MaxRtcJobs(); rtcLimit > 0 && SharesNode(job.job_type)) {
        const auto rtcJobs = std::count_if(jobs_.begin(), jobs_.end(), [](const auto& entry) {
            return SharesNode(entry.second.job_type) && !Prunable(entry.second);
        });
        if (rtcJobs >= rtcLimit) {
            return Reply(429, "CAN RTC job limit exceeded", {{"max_rtc_jobs", rtcLimit}}, status);
        }
    }
    // Copied before the job is moved away, because the id is needed again as the key in handlers_.
    const std::string id = job.job_id;
    Job& stored = jobs_.emplace(id, std::move(job)).first->second;
    // Stored before the dispatch, so the handler is registered by the time the job can reach a
    // node.
    if (handler) handlers_[id] = std::move(handler);
    DispatchJobLocked(stored);
    // 200 means that the job is in the table, not that a node took it; the document shows the
    // status the job has after the dispatch attempt.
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
    // Only a missing "reason" gets the default; an empty string sent by the caller stays empty.
    const std::string reason =
        request.contains("reason") ? CanText::Text(request, "reason") : "cancelled_by_admin";
    if (jobId.empty()) return Reply(400, "job_id is required", json::object(), status);

    std::lock_guard lock(mutex_);
    return CancelJobLocked(jobId, reason, status);
}

// The caller must hold mutex_. A finished job is refused with 409, so its final status and its
// time are not overwritten by a late cancel.
std::string CanManager::CancelJobLocked(const std::string& jobId, const std::string& reason,
                                        int* status) {
    const auto it = jobs_.find(jobId);
    if (it == jobs_.end()) return Reply(404, "CAN job not found", {{"job_id", jobId}}, status);
    Job& job = it->second;
    if (IsTerminal(job.status)) {
        return Reply(409, "CAN job is already finished",
                     {{"job_id", jobId}, {"status", job.status}}, status);
    }
    // Runs while the job still has its old status. The result is only recorded in the event and
    // the log: the job is cancelled in the table whether or not a worker was told.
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
    // Built before other jobs are dispatched, so it shows this job just as the cancel left it.
    std::string reply = JobToJson(job);
    // The node it held is free now: jobs waiting for it need not wait for another trigger.
    DispatchPendingLocked();
    return reply;
}

// Erasing an id that has no handler does nothing, so this may also follow a cancel that already
// removed it.
void CanManager::RemoveJobHandler(const std::string& jobId) {
    std::lock_guard lock(mutex_);
    handlers_.erase(jobId);
}

// ---- the typed seam ----

bool CanManager::HasActiveJobLocked(std::string_view jobType,
                                    std::string_view conferenceTag) const {
    // Needs mutex_ held. An empty tag would match any untagged job of the type, which is why
    // SubmitJob asks only when its tag is set.
    for (const auto& [id, job] : jobs_) {
        if (job.job_type == jobType && job.conference_tag == conferenceTag && IsActive(job.status))
            return true;
    }
    return false;
}

std::vector<CanJobInfo> CanManager::FindActiveJobs(std::string_view jobType,
                                                   std::string_view conferenceTag) {
    std::vector<CanJobInfo> found;
    // Untagged jobs carry an empty conference_tag, so an empty search would return unrelated jobs
    // as if they shared a conference.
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
    // Newest first. The entries are copies, so the sort needs no lock.
    std::sort(found.begin(), found.end(), [](const CanJobInfo& a, const CanJobInfo& b) {
        return a.updated_at > b.updated_at;
    });
    return found;
}

// Checks for an active job, prepares the payload without the lock, then checks again and inserts
// under one lock. A blocked request returns already_active with no body and no job_id.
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
    // Call only with mutex_ held. It uses the tag read before the preparation; a payload without a
    // tag is not blocked.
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
    // Runs without mutex_, so a slow preparer does not stall the links. A non-empty text is a
    // refusal and becomes the reply body.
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
        // The preparer was handed this field and may have set it; the reset makes both
        // already_active answers look alike.
        out.status = 0;
        return out;
    }
    out.body = InsertJobLocked(std::move(job), {}, &out.status);
    // Set only on success, so a refused submission hands out no id that the table does not know.
    if (out.status == 200) out.job_id = id;
    return out;
}

CanJobReply CanManager::CancelJob(const std::string& jobId, const std::string& reason) {
    CanJobReply out;
    if (jobId.empty()) {
        out.body = Reply(400, "job_id is required", json::object(), &out.status);
        return out;
    }
    // Set before the attempt, so the id comes back with a 404 or 409 as well.
    out.job_id = jobId;
    std::lock_guard lock(mutex_);
    out.body = CancelJobLocked(jobId, reason, &out.status);
    return out;
}

namespace {

json JobObject(const CanManager::Job& job) {
    json payload;
    // Text that does not parse becomes an empty object, so one bad payload or event cannot spoil
    // the whole document. Payload and events both pass through CanText::Redacted on their way out.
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
    // The key is left out, not set to null, when no heartbeat is kept.
    if (!n.heartbeat.empty() && Common::ParseJson(n.heartbeat, heartbeat)) {
        node["heartbeat"] = std::move(heartbeat);
    }
    return node;
}

}  // namespace

std::string CanManager::JobToJson(const Job& job) const {
    return CanText::Dump({{"job", JobObject(job)}, {"result", 200}});
}

// Returns a copy, so the caller can go on using it after the lock is gone.
std::optional<CanManager::Job> CanManager::FindJob(const std::string& jobId) const {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(jobId);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
}

std::string CanManager::StatsJson() {
    // MaxStatsJobs does not go below 0, so the cast cannot wrap to a huge number.
    const size_t limit = static_cast<size_t>(MaxStatsJobs());
    json doc = {{"enabled", IsEnabled()},
                {"finished_job_ttl_sec", FinishedJobTtl()},
                {"max_events_per_job", MaxEventsPerJob()},
                {"max_jobs", MaxJobs()},
                {"max_stats_jobs", limit}};
    json nodes = json::array();
    json jobs = json::array();
    // Held to the end: the lists below keep pointers into jobs_, and pruning comes before they are
    // filled so that it cannot invalidate them.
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
    // Active jobs are all listed, and finished ones fill what is left. With limit 10, 4 active and
    // 20 finished jobs show the 6 newest finished; with 12 active, all 12 appear and no finished
    // one. A limit of 0 shows everything.
    if (limit > 0) finishedShown = limit > active.size() ? std::min(limit - active.size(), finished.size()) : 0;
    for (const Job* j : active) jobs.push_back(JobObject(*j));
    for (size_t i = 0; i < finishedShown; ++i) jobs.push_back(JobObject(*finished[i]));
    // The totals describe the whole table, so a reader can tell how much the list leaves out.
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
