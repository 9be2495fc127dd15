#pragma once

#include <mutex>
#include <unordered_map>

class IWSSession;

namespace Processor {

// The command sessions whose password logon is being checked off the I/O thread. The front end
// may log such a session out (its connection dropped, or the client asked to disconnect) while
// the check runs, before the session is registered; that logout finds nothing to end, so it is
// noted here and repeated by the logon once it has ended.
//
// Sessions are keyed by address: the caller of Begin keeps the session alive until End. Any
// thread; one mutex, held for one map operation only.
class PendingLogons {
public:
    enum class Logout { None, Dropped, Forced };

    // False when the session has a logon under way already (the new one is to be refused).
    bool Begin(const IWSSession* session);
    bool Contains(const IWSSession* session) const;
    // For the core's Logout: notes the logout when the session has a logon under way; a forced
    // logout outranks a dropped connection.
    void NoteLogout(const IWSSession* session, bool forced);
    // Ends the session's logon and answers the logout noted meanwhile, which the caller repeats
    // now that the logon has registered (or failed to register) the session.
    Logout End(const IWSSession* session);

private:
    mutable std::mutex mutex_;
    std::unordered_map<const IWSSession*, Logout> sessions_;  // guarded by mutex_
};

}  // namespace Processor
