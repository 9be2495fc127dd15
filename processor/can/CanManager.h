#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "processor/can/ICanJobs.h"

class IWSSession;

namespace Security {
class Fail2Ban;
}

namespace Processor {

// Worker nodes on "/can" (recorders, transcribers, rtc translators, diagnostics collectors) and
// browser control nodes, the jobs handed to them and the reports they send back. Owned by the
// core; starts no thread.
//
// Threads: every public operation may be called from any thread. One mutex guards the node
// registry, the job table, the job handlers and the callbacks; operations ending in "Locked"
// expect the caller to hold it. Frames to nodes are written under the mutex (a write only
// queues); error replies, closes and every callback happen after it is released, so callbacks
// may call the manager again.
//
// Trust: a link counts only once it presented the configured token (compared in constant time);
// with no token configured the network is off. A job report changes a job only when it comes
// from the link that holds the job. A token refused counts toward its address's ban at the
// worker-node entry point, and a banned address gets no link, whatever token it presents.
class CanManager : public ICanJobs {
public:
    using Session = std::shared_ptr<IWSSession>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using NodeRegisteredHandler =
        std::function<void(std::string nodeId, std::string role, std::vector<std::string> caps)>;
    using NodeClosedHandler = std::function<void(std::string nodeId, std::string role)>;
    using JobEventObserver = std::function<void(std::string event)>;
    using JobEventHandler = std::function<void(std::string event)>;
    // Completes a job's payload before it is submitted (the core's service token and conference
    // session of a media job). Returns the refusal reply, with its status through `status`, or
    // empty to go on. Called without the manager's lock.
    using JobPreparer = std::function<std::string(const std::string& jobType,
                                                  nlohmann::json& payload, int* status)>;

    struct Node {
        Session session;
        bool authorized = false;
        bool control = false;  // a browser client registered on its own connection
        std::string node_id;
        std::string role;
        std::string version;
        std::vector<std::string> capabilities;
        std::chrono::system_clock::time_point connected_at;
        std::chrono::system_clock::time_point last_seen;
        int64_t last_heartbeat_ms = 0;
        std::string heartbeat;  // compact JSON of the last heartbeat's "load"/"rtc"
        uint64_t messages_in = 0;
        uint64_t events_in = 0;
    };

    struct NodeInfo {
        std::string node_id;
        std::string role;
        std::string version;
        std::vector<std::string> capabilities;
        uint64_t messages_in = 0;
        uint64_t events_in = 0;
    };

    struct Job {
        std::string job_id;
        std::string job_type;
        std::string target_node_id;
        std::string target_role;
        std::string required_capability;
        std::string assigned_node_id;
        // The link the job went to: only it may report on the job.
        std::weak_ptr<IWSSession> assigned_session;
        std::string status;
        std::string payload;         // compact JSON
        std::string conference_tag;  // the payload's "conference_tag", empty when none
        std::chrono::system_clock::time_point created_at;
        std::chrono::system_clock::time_point updated_at;
        std::vector<std::string> events;  // compact JSON records, oldest first
    };

    CanManager();
    explicit CanManager(Clock clock);  // tests: a clock they move by hand
    ~CanManager();
    CanManager(const CanManager&) = delete;
    CanManager& operator=(const CanManager&) = delete;

    // ---- settings (section CAN, read again at every use) ----
    bool IsEnabled() const;  // a service token is configured
    std::string ConfiguredToken() const;
    bool CheckToken(std::string_view token) const;
    int MaxJobs() const;
    int MaxStatsJobs() const;
    int MaxEventsPerJob() const;
    int FinishedJobTtl() const;  // seconds
    int PendingJobTtl() const;   // seconds
    // Most "rtc.*" jobs the table holds at once, so that browsers' endpoints never take the
    // room other jobs need (0: no limit of their own).
    int MaxRtcJobs() const;

    // ---- the link ----
    // A "/can" WebSocket was accepted with this bearer token (empty when none).
    void Open(const Session& session, std::string_view token);
    // One text frame of a link (or a report a control node's client sent).
    void Message(const Session& session, std::string_view text);
    // Any WebSocket session ended; does nothing for a session without a node record.
    void Close(const Session& session);
    // Enters a logged-on client's own connection as an authorized control node of the role
    // "browser-client". Does nothing while the network is off or for an empty node_id.
    void RegisterControlNode(const Session& session, const std::string& nodeId,
                             const std::string& version, std::vector<std::string> capabilities);

    bool HasNode(std::string_view role, std::string_view capability) const;
    // Whether a registered node of the role with the capability holds no unfinished job.
    bool HasIdleNode(std::string_view role, std::string_view capability) const;
    std::vector<NodeInfo> ListNodes(std::string_view role, std::string_view capability) const;

    // The address bans the link consults (the core's); set once before any link opens. Without
    // them no address is refused and no failure counted.
    void SetAddressBans(Security::Fail2Ban* bans) { bans_ = bans; }
    // The preparer of typed submissions (SubmitJob); set once before any submission. Without
    // one a job goes as it is.
    void SetJobPreparer(JobPreparer preparer) { preparer_ = std::move(preparer); }

    // Each replaces the stored callable; an empty one removes it.
    void SetJobEventObserver(JobEventObserver observer);
    void SetNodeClosedHandler(NodeClosedHandler handler);
    void SetNodeRegisteredHandler(NodeRegisteredHandler handler);

    // ---- jobs ----
    // Submission, cancel and statistics: JSON in, JSON out, the HTTP status through `status`.
    std::string SubmitJobJson(std::string_view body, int* status, JobEventHandler handler = {});
    std::string CancelJobJson(std::string_view body, int* status);
    std::string StatsJson();
    void RemoveJobHandler(const std::string& jobId);

    // ICanJobs.
    std::vector<CanJobInfo> FindActiveJobs(std::string_view jobType,
                                           std::string_view conferenceTag) override;
    CanJobReply SubmitJob(const CanJobRequest& request) override;
    CanJobReply CancelJob(const std::string& jobId, const std::string& reason) override;
    // A copy of the held job with this id; empty when none is held.
    std::optional<Job> FindJob(const std::string& jobId) const;

    // Counts for tests and benchmarks.
    size_t NodeCount() const;
    size_t JobCount() const;

private:
    using JobMap = std::map<std::string, Job>;

    // A node record taken out of the registry, with what its removal did.
    struct Dropped {
        std::string node_id;
        std::string role;
        Session session;
        size_t failed = 0;
        NodeClosedHandler closed;
    };

    // `banned`: the link's address is banned (asked before the lock was taken).
    void HandleHello(std::unique_lock<std::mutex>& lock, const Session& session, Node& node,
                     const nlohmann::json& message, bool banned);
    void HandleHeartbeat(std::unique_lock<std::mutex>& lock, const Session& session, Node& node,
                         const nlohmann::json& message);
    void HandleReport(std::unique_lock<std::mutex>& lock, const Session& session, Node& node,
                      const std::string& type, const nlohmann::json& message);
    Dropped DropNodeLocked(std::map<Session, Node>::iterator it, const std::string& reason);
    void AfterDrop(const Dropped& dropped, bool closeLink) const;
    void SendError(const Session& session, std::string_view code, std::string_view message,
                   bool closeAfter) const;
    void SendHelloOkLocked(const Node& node) const;

    bool NodeMatchesJob(const Node& node, const Job& job) const;
    bool NodeHasActiveJobLocked(const std::string& nodeId) const;
    bool DispatchJobLocked(Job& job);
    bool DispatchJobLocked(Job& job, std::set<std::string>& busy);
    std::set<std::string> BusyNodesLocked() const;
    void DispatchPendingLocked();
    bool SendCancelLocked(const Job& job, const std::string& reason);
    size_t FailAssignedJobsLocked(const std::string& nodeId, const std::string& reason);
    void AppendEventLocked(Job& job, std::string record) const;
    void PruneJobsLocked(bool makeRoom);
    // Enters a checked job into the table and dispatches it; the reply body.
    std::string InsertJobLocked(Job job, JobEventHandler handler, int* status);
    std::string CancelJobLocked(const std::string& jobId, const std::string& reason, int* status);
    bool HasActiveJobLocked(std::string_view jobType, std::string_view conferenceTag) const;
    std::string JobToJson(const Job& job) const;

    int64_t NowMs() const;
    // The address bans, when set; neither takes mutex_.
    bool IsBanned(const Session& session) const;
    void CountRefusedToken(const Session& session) const;

    const Clock clock_;
    Security::Fail2Ban* bans_ = nullptr;  // set before any link opens
    JobPreparer preparer_;                // set before any submission
    mutable std::mutex mutex_;
    std::map<Session, Node> nodes_;                    // guarded by mutex_
    JobMap jobs_;                                      // guarded by mutex_
    std::map<std::string, JobEventHandler> handlers_;  // guarded by mutex_
    JobEventObserver jobEvent_;                        // guarded by mutex_
    NodeClosedHandler nodeClosed_;                     // guarded by mutex_
    NodeRegisteredHandler nodeRegistered_;             // guarded by mutex_
};

}  // namespace Processor
