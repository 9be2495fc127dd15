#pragma once

// The job states and job-type rules shared by the worker-node manager's source files; not for
// wider inclusion.
#include <string>
#include <string_view>

#include "processor/can/CanManager.h"

namespace Processor::CanJobRules {

inline bool IsTerminal(const std::string& status) {
    return status == "completed" || status == "failed" || status == "cancelled";
}

// The states ICanJobs calls active: the job holds, or is about to hold, its node.
inline bool IsActive(const std::string& status) {
    return status == "pending" || status == "dispatched" || status == "accepted" ||
           status == "acknowledged" || status == "running";
}

inline bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// A node serving WebRTC hosts many endpoints at once, each with its own start, candidate and
// stop jobs: such jobs neither wait for the node to be free nor keep it busy for other jobs.
inline bool SharesNode(const std::string& jobType) { return StartsWith(jobType, "rtc."); }

// A candidate or stop job of an endpoint says all it has to say once a node took it: nothing
// waits for its end, so it may give way like a finished job.
inline bool Delivered(const CanManager::Job& job) {
    return (job.job_type == "rtc.endpoint.ice" || job.job_type == "rtc.endpoint.stop") &&
           job.status != "pending" && IsActive(job.status);
}

inline bool Prunable(const CanManager::Job& job) {
    return IsTerminal(job.status) || Delivered(job);
}

}  // namespace Processor::CanJobRules
