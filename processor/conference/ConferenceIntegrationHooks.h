#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Processor {

// What a conference tag and a join token amount to: whether the tag names an open partner room
// (never while the integration is off), the role the token gives there ("teacher",
// "student", or empty) and the room's external id.
struct ConferenceAccess {
    bool partnerRoom = false;
    std::string role;
    std::string externalId;
};

// The partner-room side of a conference join and deletion, as the conference area asks it of the
// partner integration (which implements it). Every call may come from any I/O thread at once and
// from inside a join; none may take a conference lock or call the conference area back. An
// integration that is off treats every conference as an ordinary one.
class ConferenceIntegrationHooks {
public:
    virtual ~ConferenceIntegrationHooks() = default;

    // What the tag and the token resolve to; an ordinary conference (partnerRoom false) when
    // the tag names no open partner room or the room cannot be read.
    virtual ConferenceAccess ResolveConference(std::string_view tag,
                                               std::string_view joinToken) const = 0;
    // The member grant word with the grants of the access's role added.
    virtual uint32_t ApplyRoleGrants(const ConferenceAccess& access,
                                     uint32_t memberGrants) const = 0;
    // After the client entered the live conference with `memberGrants`: what follows a
    // partner-room join. Failures are logged by the integration, not reported.
    virtual void ConferenceConnected(const ConferenceAccess& access, int64_t conferenceId,
                                     int64_t userId, uint32_t memberGrants) = 0;
    // The stored conference with this id was deleted (its rows are written): a partner room of
    // it is closed. Failures are logged by the integration, not reported.
    virtual void ConferenceDeleted(int64_t conferenceId) = 0;
};

}  // namespace Processor
