#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "auth/ServerCtx.h"
#include "common/PlaceCounter.h"
#include "processor/IWSSession.h"

namespace Processor {

// Single sign-on negotiation state of each WebSocket session between its frames. Owned by the
// core. The lock is held only inside each operation, never across a GSSAPI call: a step takes
// the session's handles out of its entry (Get), works on them unlocked and puts them back
// (Update) or ends the negotiation (Delete). The handles have one owner at a time, the entry or
// the step, and whoever holds them last releases them.
//
// The store does not keep sessions alive: an entry knows its session by a weak reference, and
// the end of the session (the core's logout) or its logon deletes it. Entries hold places of a
// PlaceCounter, bounded in total and per peer (PeerKey of the session's address), so that
// connections that start a negotiation and never finish it cannot make the store grow. A
// negotiation whose acceptor has not yet learnt who the initiator is (an offer without a
// mechanism token) shows no progress: past the total, the one that has waited longest gives way
// to the newcomer, its entry removed and its handles released, so that such offers from many
// addresses cannot keep real sign-ons out.
class SSPIManager {
public:
    using Session = std::shared_ptr<IWSSession>;

    // The most negotiations the store holds at once: in total and of one peer (0: no bound).
    struct Bounds {
        size_t total = 0;
        size_t perAddress = 0;
    };

    SSPIManager();
    ~SSPIManager();  // releases every context still held
    SSPIManager(const SSPIManager&) = delete;
    SSPIManager& operator=(const SSPIManager&) = delete;

    bool Exists(const Session& session) const;
    // Inserts an entry with an empty context unless the session has one. False, and nothing
    // inserted, when the session's peer already holds as many negotiations as the bounds allow,
    // or the store does and none of its negotiations can give way.
    // The bounds, once given, hold for every later Add until an Add gives others.
    bool Add(const Session& session, Bounds bounds);
    bool Add(const Session& session);  // within the bounds last given (none at first)
    // The session's handles for a negotiation step, taken out of its entry (none when it has no
    // entry): the step owns them until it puts them back (Update) or ends the negotiation. A
    // Delete meanwhile removes the entry and leaves them to the step.
    Auth::ServerCtx Get(const Session& session);
    // Puts a step's handles back into the session's entry; progressed: the acceptor knows the
    // initiator (the entry no longer gives way). False when there is no entry: ctx keeps the
    // handles, and the step's owner releases them.
    bool Update(const Session& session, Auth::ServerCtx&& ctx, bool progressed = false);
    // Removes the session's entry and releases the context it holds; no entry, no effect. The
    // handles of a step under way are the step's.
    void Delete(const Session& session);
    // Negotiations held now, in total and of one peer (by its address's PeerKey).
    size_t Size() const;
    size_t SizeOf(const std::string& address) const;
    // Negotiations made to give way since the start.
    std::uint64_t GaveWay() const;

private:
    struct Entry {
        std::weak_ptr<IWSSession> session;  // tells a later session at the same place apart
        Common::PlaceCounter::Place place;
        Auth::ServerCtx ctx;
    };
    using Map = std::unordered_map<const IWSSession*, Entry>;

    // The session's entry, or end() (an entry of an earlier session at the same place is not
    // the session's). Under the lock.
    Map::iterator FindLocked(const Session& session);
    Map::const_iterator FindLocked(const Session& session) const;
    // Removes the entry; returns it, to be destroyed (its place given back, its context
    // released) outside the lock.
    Entry TakeLocked(Map::iterator it);
    // The entry at key, if it is still the one of session, gives way to a newcomer (the
    // counter's action).
    void GiveWay(const IWSSession* key, const std::weak_ptr<IWSSession>& session);
    // Makes bounds the counter's limits, unless they are already.
    void UseBounds(Bounds bounds);

    mutable std::shared_mutex mutex_;
    Map contexts_;  // guarded by mutex_
    std::mutex boundsMutex_;
    Bounds bounds_;  // guarded by boundsMutex_: those the counter's limits come from
    Common::PlaceCounter places_;
};

}  // namespace Processor
