#pragma once

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "auth/ServerCtx.h"
#include "processor/IWSSession.h"

namespace Processor {

// Single sign-on negotiation state of each WebSocket session between its frames. Owned by the
// core. The lock is held only inside each operation, never across a GSSAPI call: a step takes a
// copy with Get, works on it unlocked and writes it back with Update.
class SSPIManager {
public:
    using Session = std::shared_ptr<IWSSession>;

    SSPIManager() = default;
    ~SSPIManager();  // releases every context still held
    SSPIManager(const SSPIManager&) = delete;
    SSPIManager& operator=(const SSPIManager&) = delete;

    bool Exists(const Session& session) const;
    // Inserts an empty context unless the session has one.
    void Add(const Session& session);
    // A working copy of the session's handles (empty when it has no entry).
    Auth::ServerCtx Get(const Session& session) const;
    // Replaces the handles of an existing entry; no entry, no effect.
    void Update(const Session& session, const Auth::ServerCtx& ctx);
    // Releases the session's context and removes the entry; no entry, no effect.
    void Delete(const Session& session);

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<Session, Auth::ServerCtx> contexts_;  // guarded by mutex_
};

}  // namespace Processor
