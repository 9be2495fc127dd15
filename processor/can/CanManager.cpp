#include "processor/can/CanManager.h"

namespace Processor {

void CanManager::SetNodeRegisteredHandler(NodeRegisteredHandler handler) {
    std::lock_guard lock(mutex_);
    nodeRegistered_ = std::move(handler);
}

void CanManager::SetJobEventObserver(JobEventObserver observer) {
    std::lock_guard lock(mutex_);
    jobEvent_ = std::move(observer);
}

void CanManager::NotifyNodeRegistered(const std::string& nodeId, const std::string& role,
                                      const std::vector<std::string>& caps) const {
    NodeRegisteredHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = nodeRegistered_;
    }
    if (handler) handler(nodeId, role, caps);
}

void CanManager::NotifyJobEvent(const std::string& event) const {
    JobEventObserver observer;
    {
        std::lock_guard lock(mutex_);
        observer = jobEvent_;
    }
    if (observer) observer(event);
}

}  // namespace Processor
