#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class IWSSession;

namespace Processor {

struct Client;

// What the conference area asks of the rest of the core that is not a class of its own yet.
// The core implements it; tests give a fake. Every call may come from any thread and from inside
// a conference operation; none takes a conference lock.
class ConferenceHooks {
public:
    using Session = std::shared_ptr<IWSSession>;

    virtual ~ConferenceHooks() = default;

    // Ends every command session stale past its grace period (before lists are sent, so that
    // none goes to a session about to end).
    virtual void CleanupExpiredStaleCommandSessions() = 0;
    // Moves what the conference under tag `from` keeps in the other stores (its chat history,
    // the attachments scoped to its chat, its recordings and their objects, its partner room) to
    // `to`. False (logged) when a store could not be changed; what moved by then stays moved.
    virtual bool MoveConferenceState(std::string_view from, std::string_view to) = 0;
    // Whether the user may start a call with user `to` (the directory's rule of who reaches
    // whom); reads the databases.
    virtual bool MayStartContact(const Client& from, int64_t to) = 0;
    // The users of `to` whom `from` may start a call with, by the rule above, in the order
    // given; one read of the directory for the whole list.
    virtual std::vector<int64_t> MayStartContacts(const Client& from,
                                                  const std::vector<int64_t>& to) = 0;
};

}  // namespace Processor
