#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class IWSSession;

namespace Translator {
struct Proof;
}

namespace Processor {

struct Client;

// What the conference area asks of the rest of the core (media and settings) that is not a
// class of its own yet. The core implements it; tests give a fake. Every call may come from any
// thread and from inside a conference operation; none takes a conference lock.
class ConferenceHooks {
public:
    using Session = std::shared_ptr<IWSSession>;

    virtual ~ConferenceHooks() = default;

    // The address clients send media to (the core's bind address, a copy).
    virtual std::string MediaAddress() const = 0;
    // A fresh receiver SSRC, and what lets the relay learn the viewer's address for it.
    virtual uint32_t NextSsrc() = 0;
    virtual Translator::Proof MediaProof(const Session& viewer, uint32_t ssrc) const = 0;
    // Called once the viewer's SSRC is on the device's stream: false when the two no longer
    // share a conference, the subscription then taken back (nothing is to be sent).
    virtual bool KeepSubscription(const Session& owner, const Session& viewer, uint32_t deviceId,
                                  uint32_t ssrc) = 0;
    // A session that left its conference (its entry removed) stops reaching and hearing anyone.
    virtual void WithdrawConferenceMedia(const Session& session) = 0;
    // Ends every command session stale past its grace period (before lists are sent, so that
    // none goes to a session about to end).
    virtual void CleanupExpiredStaleCommandSessions() = 0;
    // Moves what the conference under tag `from` keeps in the other stores (its chat history,
    // the attachments scoped to its chat, its recordings and their objects) to `to`. False
    // (logged) when a store could not be changed; what moved by then stays moved.
    virtual bool MoveConferenceState(std::string_view from, std::string_view to) = 0;
    // Whether the user may start a call with user `to` (the directory's rule of who reaches
    // whom); reads the databases.
    virtual bool MayStartContact(const Client& from, int64_t to) = 0;
};

}  // namespace Processor
