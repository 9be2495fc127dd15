#include "processor/logon/SSPIManager.h"

#include <mutex>

namespace Processor {

SSPIManager::~SSPIManager() {
    for (auto& [session, ctx] : contexts_) ctx.Reset();
}

bool SSPIManager::Exists(const Session& session) const {
    std::shared_lock lock(mutex_);
    return contexts_.count(session) != 0;
}

void SSPIManager::Add(const Session& session) {
    std::unique_lock lock(mutex_);
    contexts_.try_emplace(session);
}

Auth::ServerCtx SSPIManager::Get(const Session& session) const {
    std::shared_lock lock(mutex_);
    auto it = contexts_.find(session);
    return it == contexts_.end() ? Auth::ServerCtx{} : it->second;
}

void SSPIManager::Update(const Session& session, const Auth::ServerCtx& ctx) {
    std::unique_lock lock(mutex_);
    if (auto it = contexts_.find(session); it != contexts_.end()) it->second = ctx;
}

void SSPIManager::Delete(const Session& session) {
    Auth::ServerCtx ctx;
    {
        std::unique_lock lock(mutex_);
        auto it = contexts_.find(session);
        if (it == contexts_.end()) return;
        ctx = it->second;
        contexts_.erase(it);
    }
    ctx.Reset();  // the GSSAPI call runs outside the lock
}

}  // namespace Processor
