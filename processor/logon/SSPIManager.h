#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "auth/ServerCtx.h"
#include "processor/IWSSession.h"

namespace Processor {

// Single sign-on negotiation state of each WebSocket session between its frames. Owned by the
// core. The lock is held only inside each operation, never across a GSSAPI call: a step takes a
// copy with Get, works on it unlocked and writes it back with Update.
//
// The store does not keep sessions alive: an entry knows its session by a weak reference, and
// the end of the session (the core's logout) deletes it. Entries are bounded in total and per
// peer address, so that connections that start a negotiation and never finish it cannot make
// the store grow.
class SSPIManager {
public:
    using Session = std::shared_ptr<IWSSession>;

    // The most negotiations the store holds at once: in total and of one peer address (0: no
    // bound).
    struct Bounds {
        size_t total = 0;
        size_t perAddress = 0;
    };

    SSPIManager() = default;
    ~SSPIManager();  // releases every context still held
    SSPIManager(const SSPIManager&) = delete;
    SSPIManager& operator=(const SSPIManager&) = delete;

    bool Exists(const Session& session) const;
    // Inserts an empty context unless the session has one. False, and nothing inserted, when the
    // store or the session's address already holds as many negotiations as the bounds allow.
    bool Add(const Session& session, Bounds bounds);
    bool Add(const Session& session);  // without bounds
    // A working copy of the session's handles (empty when it has no entry).
    Auth::ServerCtx Get(const Session& session) const;
    // Get for a negotiation step: until the step writes the copy back (Update) or ends it
    // (Finish), a Delete of the session removes the entry and leaves the handles to the step.
    Auth::ServerCtx Begin(const Session& session);
    // Replaces the handles of an existing entry. False, with no effect, when there is no entry:
    // a step whose session ended meanwhile then releases its copy itself.
    bool Update(const Session& session, const Auth::ServerCtx& ctx);
    // Ends a step's negotiation: removes the session's entry and releases the step's handles.
    void Finish(const Session& session, Auth::ServerCtx& ctx);
    // Releases the session's context and removes the entry; no entry, no effect. The handles of
    // a step under way are the step's to release.
    void Delete(const Session& session);
    // Negotiations held now, in total and of one address.
    size_t Size() const;
    size_t SizeOf(const std::string& address) const;

private:
    struct Entry {
        std::weak_ptr<IWSSession> session;  // tells a later session at the same place apart
        std::string address;
        Auth::ServerCtx ctx;
        bool stepping = false;  // a step works on a copy of ctx (Begin until Update or Finish)
    };
    using Map = std::unordered_map<const IWSSession*, Entry>;

    // The session's entry, or end() (an entry of an earlier session at the same place is not
    // the session's). Under the lock.
    Map::iterator FindLocked(const Session& session);
    Map::const_iterator FindLocked(const Session& session) const;
    // Removes the entry and its count; returns its context for release outside the lock.
    Auth::ServerCtx EraseLocked(Map::iterator it);

    mutable std::shared_mutex mutex_;
    Map contexts_;                                     // guarded by mutex_
    std::unordered_map<std::string, size_t> perAddress_;  // guarded by mutex_
};

}  // namespace Processor
