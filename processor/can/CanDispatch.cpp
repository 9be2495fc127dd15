// The node side of the job table: reports on jobs, dispatch by role and capability, node loss
// and pruning.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "common/JsonParse.h"
#include "common/Logger.h"
#include "common/SourceLog.h"
#include "processor/IWSSession.h"
#include "processor/can/CanJobRules.h"
#include "processor/can/CanManager.h"
#include "processor/can/CanText.h"

namespace Processor {

using nlohmann::json;
using namespace CanJobRules;

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& ReportLog() {
    return Common::SourceLogThrottle::Shared();
}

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
        Common::LogFromSource(ReportLog(), LogSource(session.get()),
                              *Common::GetLogger(Common::kSystemLogger), spdlog::level::info,
                              "CAN event received (node_id: {}, type: {}, job_id: {}, status: {})",
                              nodeId, type, jobId.empty() ? "-" : jobId,
                              status.empty() ? "-" : status);
    } else {
        Common::LogFromSource(ReportLog(), LogSource(session.get()),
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

}  // namespace Processor
