#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class IWSSession;

namespace Proto {
struct Group;
}

namespace Processor {

struct Client;
struct StayRows;

// What logons and logouts ask of the rest of the core: the conference, directory,
// messaging and worker-node parts of a session's start and end. The core implements it; each
// call may come from any I/O thread or the password pool, with no lock of the caller held.
class LogonHooks {
public:
    using Session = std::shared_ptr<IWSSession>;

    // The settings a logon's answer carries.
    struct AnswerSettings {
        std::string companyName;
        uint32_t maxOutputBitrate = 0;
    };

    virtual ~LogonHooks() = default;

    // --- directory ---
    // The user's live memberships in live groups, read from the main database.
    virtual std::vector<Proto::Group> UserGroups(int64_t userId) = 0;
    // Stores last_seen and tells every live command session that the user is on- or offline.
    virtual void SendChangeContactState(int64_t userId, bool online) = 0;
    // Registers a user that single sign-on has vouched for and the directory does not know.
    virtual void RegisterSSOUser(std::string_view login, std::string_view name) = 0;

    // --- conferences ---
    // The session leaves its conference as a client's disconnect would.
    virtual void DisconnectFromConference(const Session& session) = 0;
    // Closes the rows of a stay whose entry the caller took out of its conference.
    virtual void FinishCallStats(const StayRows& rows) = 0;

    // --- worker nodes ---
    // Ends the session's worker-node link, if it is one.
    virtual void CanClose(const Session& session) = 0;

    // --- what a fresh command session is sent after its answer, in this order ---
    virtual AnswerSettings GetAnswerSettings() = 0;
    virtual void SendChatMuteList(const Session& session) = 0;
    virtual void SendGroupList(const Session& session) = 0;
    // The full contact list; avatarHashes are the avatars the client holds already.
    virtual void SendContactList(const Session& session,
                                 const std::unordered_map<int64_t, std::string>& avatarHashes) = 0;
    virtual void SendConferenceList(const Session& session) = 0;
};

}  // namespace Processor
