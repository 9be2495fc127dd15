#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Processor {

// Worker nodes on "/can", their jobs and job events. Owned by the core. Node and job handling
// arrive with the worker-node subsystem; this build keeps the owner's callbacks.
class CanManager {
public:
    using NodeRegisteredHandler =
        std::function<void(std::string nodeId, std::string role, std::vector<std::string> caps)>;
    using JobEventObserver = std::function<void(std::string event)>;

    CanManager() = default;
    CanManager(const CanManager&) = delete;
    CanManager& operator=(const CanManager&) = delete;

    // Each replaces any earlier callable.
    void SetNodeRegisteredHandler(NodeRegisteredHandler handler);
    void SetJobEventObserver(JobEventObserver observer);

    // Called when a worker node has registered / for each job event.
    void NotifyNodeRegistered(const std::string& nodeId, const std::string& role,
                              const std::vector<std::string>& caps) const;
    void NotifyJobEvent(const std::string& event) const;

private:
    mutable std::mutex mutex_;
    NodeRegisteredHandler nodeRegistered_;  // guarded by mutex_
    JobEventObserver jobEvent_;             // guarded by mutex_
};

}  // namespace Processor
