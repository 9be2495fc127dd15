#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace Processor {

// A job handed to the worker nodes.
struct CanJobRequest {
    std::string job_type;
    std::string target_role;
    std::string required_capability;
    // The JSON object the node receives as the job's payload; its "conference_tag" member names
    // the conference the job works on.
    std::string payload = "{}";
    // One job of the type per conference: nothing is submitted while an active job of the same
    // type works on the same conference (checked together with the submission).
    bool one_per_conference = false;
};

// A job held by the manager, as seen from outside.
struct CanJobInfo {
    std::string job_id;
    std::string job_type;
    std::string status;
    std::string conference_tag;
    std::chrono::system_clock::time_point updated_at;
};

// The answer to a submission or a cancel: the HTTP status and the JSON reply body that the
// statistics and the administration routes also give, and the id of the job concerned.
struct CanJobReply {
    int status = 0;
    std::string body;
    std::string job_id;
    // One-per-conference submission found an active job: nothing was submitted (status 0).
    bool already_active = false;
};

// The worker-node jobs as other subsystems use them. A job is active while its status is
// "pending", "dispatched", "accepted", "acknowledged" or "running".
//
// Threads: every operation may be called from any thread and takes the manager's own lock only;
// none calls back into the caller.
class ICanJobs {
public:
    virtual ~ICanJobs() = default;

    // Active jobs of the type working on the conference (exact tag), the most recently updated
    // first. Empty for an empty tag.
    virtual std::vector<CanJobInfo> FindActiveJobs(std::string_view jobType,
                                                   std::string_view conferenceTag) = 0;
    // Submits the job as the core's job submission does (a media job gets its service token and
    // conference session). Fails, with the reason in the reply, while the network is off, for
    // an invalid request or a full table.
    virtual CanJobReply SubmitJob(const CanJobRequest& request) = 0;
    // Cancels an unfinished job and tells its node; 404 for an unknown id, 409 for a finished
    // job.
    virtual CanJobReply CancelJob(const std::string& jobId, const std::string& reason) = 0;
};

}  // namespace Processor
