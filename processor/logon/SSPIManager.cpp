#include "processor/logon/SSPIManager.h"

#include <mutex>

namespace Processor {

namespace {

bool SameSession(const std::weak_ptr<IWSSession>& held, const SSPIManager::Session& session) {
    return !held.owner_before(session) && !session.owner_before(held);
}

}  // namespace

SSPIManager::~SSPIManager() {
    for (auto& [key, entry] : contexts_) entry.ctx.Reset();
}

SSPIManager::Map::iterator SSPIManager::FindLocked(const Session& session) {
    auto it = contexts_.find(session.get());
    return it != contexts_.end() && SameSession(it->second.session, session) ? it
                                                                             : contexts_.end();
}

SSPIManager::Map::const_iterator SSPIManager::FindLocked(const Session& session) const {
    auto it = contexts_.find(session.get());
    return it != contexts_.end() && SameSession(it->second.session, session) ? it
                                                                             : contexts_.end();
}

Auth::ServerCtx SSPIManager::EraseLocked(Map::iterator it) {
    Auth::ServerCtx ctx = it->second.ctx;
    if (auto count = perAddress_.find(it->second.address); count != perAddress_.end()) {
        if (--count->second == 0) perAddress_.erase(count);
    }
    contexts_.erase(it);
    return ctx;
}

bool SSPIManager::Exists(const Session& session) const {
    std::shared_lock lock(mutex_);
    return FindLocked(session) != contexts_.end();
}

bool SSPIManager::Add(const Session& session) { return Add(session, Bounds{}); }

bool SSPIManager::Add(const Session& session, Bounds bounds) {
    if (!session) return false;
    const std::string address = session->client_ip();
    Auth::ServerCtx left;  // of an earlier session that ended at the same place
    bool added = false;
    {
        std::unique_lock lock(mutex_);
        if (FindLocked(session) != contexts_.end()) return true;
        if (auto it = contexts_.find(session.get()); it != contexts_.end()) {
            const bool stepping = it->second.stepping;
            left = EraseLocked(it);
            if (stepping) left = {};  // its step releases its own copy
        }
        const auto count = perAddress_.find(address);
        const size_t ofAddress = count == perAddress_.end() ? 0 : count->second;
        if ((bounds.total == 0 || contexts_.size() < bounds.total) &&
            (bounds.perAddress == 0 || ofAddress < bounds.perAddress)) {
            contexts_.emplace(session.get(), Entry{session, address, {}});
            ++perAddress_[address];
            added = true;
        }
    }
    left.Reset();  // the GSSAPI call runs outside the lock
    return added;
}

Auth::ServerCtx SSPIManager::Get(const Session& session) const {
    std::shared_lock lock(mutex_);
    auto it = FindLocked(session);
    return it == contexts_.end() ? Auth::ServerCtx{} : it->second.ctx;
}

Auth::ServerCtx SSPIManager::Begin(const Session& session) {
    std::unique_lock lock(mutex_);
    auto it = FindLocked(session);
    if (it == contexts_.end()) return {};
    it->second.stepping = true;
    return it->second.ctx;
}

bool SSPIManager::Update(const Session& session, const Auth::ServerCtx& ctx) {
    std::unique_lock lock(mutex_);
    auto it = FindLocked(session);
    if (it == contexts_.end()) return false;
    it->second.ctx = ctx;
    it->second.stepping = false;
    return true;
}

void SSPIManager::Finish(const Session& session, Auth::ServerCtx& ctx) {
    {
        std::unique_lock lock(mutex_);
        if (auto it = FindLocked(session); it != contexts_.end()) EraseLocked(it);
    }
    ctx.Reset();  // the step's handles supersede the stored ones
}

void SSPIManager::Delete(const Session& session) {
    if (!session) return;
    Auth::ServerCtx ctx;
    {
        std::unique_lock lock(mutex_);
        auto it = FindLocked(session);
        if (it == contexts_.end()) return;
        const bool stepping = it->second.stepping;
        ctx = EraseLocked(it);
        if (stepping) return;  // the step releases its copy when it finds the entry gone
    }
    ctx.Reset();  // the GSSAPI call runs outside the lock
}

size_t SSPIManager::Size() const {
    std::shared_lock lock(mutex_);
    return contexts_.size();
}

size_t SSPIManager::SizeOf(const std::string& address) const {
    std::shared_lock lock(mutex_);
    const auto it = perAddress_.find(address);
    return it == perAddress_.end() ? 0 : it->second;
}

}  // namespace Processor
