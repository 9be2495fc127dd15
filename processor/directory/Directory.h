#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/db/result.h"
#include "processor/IProcessor.h"

namespace spdlog {
class logger;
}
namespace Common {
class WorkQueue;
}
namespace Security {
class Fail2Ban;
}
namespace db {
class connection;
}

namespace Processor {

class ClientContainer;
class ConferenceContainer;
class UserList;
class GroupTree;
class ContactDirectory;
class AvatarDigests;
class DirectoryHooks;
class Media;
class PasswordCheckShares;
class UserGuesses;
struct Client;

// Users, groups and contacts: accounts created, edited, deleted and imported, the group tree
// and its client requests (a limited invite group, joining by tag), contact lists and personal
// contacts, and what every client is told when any of them changes.
//
// Owned by the core, which it must not outlive: it keeps references to the core's registries,
// the main database path (read at each use: the core sets it when it starts), the password
// pool with its waiting places, the address bans, the media area and the hooks. Every
// operation runs on the calling thread and opens its own database connections, except what
// hashes or verifies a password for a client request, which runs on the password pool in the
// requests' own share of its places; the pool is stopped before the directory goes. Writes go
// to the database in one immediate transaction first, then to the registries, then to the
// clients concerned.
//
// A join by a group's password is a guess at a secret: it counts toward the address's ban as a
// logon's password does, and each user gets a bounded number of wrong ones within the ban
// window (setting GroupPasswordFailuresPerUser), whatever addresses they come from.
class Directory {
public:
    using Session = IProcessor::Session;

    // The core's password pool, the waiting places it shares with the logons, and the address
    // bans that its guesses count toward.
    struct PasswordChecks {
        Common::WorkQueue& queue;
        PasswordCheckShares& shares;
        Security::Fail2Ban& bans;
    };

    Directory(ClientContainer& clients, ConferenceContainer& conferences, UserList& users,
              const std::string& mainDbPath, PasswordChecks passwordChecks, Media& media,
              DirectoryHooks& hooks, std::shared_ptr<spdlog::logger> system,
              std::shared_ptr<spdlog::logger> error);
    ~Directory();
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // Groups, for the administration (IProcessor's operations of the same names).
    long CreateGroup(long parentId, std::string_view name, std::string_view tag,
                     std::string_view password, bool limited, std::string_view guid, long ownerId,
                     const std::vector<int64_t>* members, EditResult* outcome = nullptr);
    EditResult EditGroup(long groupId, long parentId, std::string_view name, std::string_view tag,
                         long ownerId, std::string_view password, int grants, std::string_view guid,
                         const std::vector<int64_t>* members);
    void DeleteGroup(long groupId);
    std::string GetGroupTag(long groupId);
    bool IsGroupTagDuplicated(std::string_view tag);
    void GetAPIGroups(long startGroupId, std::vector<Proto::Group>& groups) const;

    // Users, for the administration and the partner integration.
    long CreateUser(const std::vector<Proto::Group>& groups, std::string_view displayName,
                    std::string_view login, std::string_view password, int number,
                    unsigned long timeLimit, bool mayCreateConferences, bool udpDenied,
                    bool consolidatorTransport, std::string_view guid);
    long CreateUserWithProfile(const std::vector<Proto::Group>& groups,
                               std::string_view displayName, std::string_view login,
                               std::string_view password, int number, unsigned long timeLimit,
                               uint32_t grants, const UserProfile& profile);
    EditResult EditUser(long userId, const std::vector<Proto::Group>& groups, std::string_view name,
                        std::string_view login, std::string_view password, int number,
                        long timeLimit, int allowCreateConference, int useOnlyTcp,
                        int useConsolidator, std::string_view guid, std::string_view avatar,
                        std::string_view position, std::string_view phone, std::string_view email,
                        std::string_view bio, std::string_view birthDate, std::string_view gender,
                        std::string_view digitalFootprint, bool hasAvatar, bool hasPosition,
                        bool hasPhone, bool hasEmail, bool hasBio, bool hasBirthDate,
                        bool hasGender, bool hasDigitalFootprint, long grants, bool replaceGroups);
    void DeleteUser(long userId);
    void LoadUsersList(std::string_view text);
    // "ust", "aroc" or "snocl": stored, then taken by the core; the lists are sent again when
    // their form changed. Other keys are ignored.
    void ChangeUserSetting(std::string_view key, std::string_view value);
    // Group lists (after reloading each user's groups) and full contact lists for every
    // command session.
    void RefreshContactLists();

    // Client requests of a command session.
    void UserUpdate(const Session& session, const Proto::USER_UPDATE_REQUEST::Command& cmd);
    void GroupList(const Session& session);
    // The contact list matching the query; the full list (as SendContactList) for a client
    // that asks with the query text kFullListQuery.
    void SearchContact(const Session& session, const Proto::SEARCH_CONTACT::Command& cmd);
    void UpdateContacts(const Session& session, const Proto::CONTACTS_UPDATE::Command& cmd);
    void UpdateGroup(const Session& session, const Proto::GROUP_UPDATE_REQUEST::Command& cmd);

    // The session's full contact list: every user visible to it, deleted users included (so
    // that the client learns of deletions), leaving out the avatars whose digest the client
    // holds in `heldAvatars` (user id to digest). Nothing for a session not logged on.
    void SendContactList(const Session& session,
                         const std::unordered_map<int64_t, std::string>& heldAvatars);

    // The user's private group first, then the groups of its memberships.
    std::vector<Proto::Group> GetUserGroups(int64_t userId) const;
    // The user's live memberships in live groups, without other users' private groups, read
    // on this thread's reused connection: the groups a logon hands its client.
    std::vector<Proto::Group> LoadMemberGroups(int64_t userId) const;
    // Stores last_seen and tells every live command session whose contact list shows the user
    // (his own always) that he is on- or offline.
    void SendChangeContactState(int64_t userId, bool online);
    // Whether a viewer with these groups (as the client registry holds them) may see the user,
    // by the contact lists' rule; a user always sees himself. Reads the directory (a fixed
    // number of statements); false when it cannot be read.
    bool MaySee(int64_t viewerId, const std::vector<Proto::Group>& viewerGroups,
                int64_t userId) const;

    // Whether user `to` has reached user `from` first (a private message written to him, a call
    // ringing him now), which lets `from` answer whoever his contact list hides. Set once by
    // the core before it serves; without it nobody hidden may be answered.
    using AnswerCheck = std::function<bool(int64_t to, int64_t from)>;
    void SetAnswerCheck(AnswerCheck check) { answerCheck_ = std::move(check); }
    // Fresh access and refresh tokens for a user, each empty when none could be made: what the
    // session that changed its own password goes on with. Set once by the core before it
    // serves; without it such a session is handed none.
    struct IssuedTokens {
        std::string access;
        std::string refresh;
        int64_t accessIssuedAt = 0;  // seconds since the epoch, after the user's token floor
    };
    using TokenIssuer = std::function<IssuedTokens(const Client& user)>;
    void SetTokenIssuer(TokenIssuer issuer) { tokenIssuer_ = std::move(issuer); }
    // Ends one session of the client registry as a logout that cannot wait does: its entry
    // goes (a stale one too), with its seat and media, and its connection closes. What a new
    // password or a deletion calls for each session of the user it ends. Set once by the core
    // before it serves; without it the sessions are only closed.
    using SessionEnder = std::function<void(const Session& session)>;
    void SetSessionEnder(SessionEnder ender) { sessionEnder_ = std::move(ender); }
    // After a new password is stored (by an edit or a reset by mail): the user's tokens issued
    // up to `changedAt` end in this process too, and his sessions end but `keep` and its
    // channels (none when null).
    void EndOtherSessions(int64_t userId, int64_t changedAt, const Session& keep);
    // Whether user `from` (his groups as the registry or user list holds them) may start a
    // private chat or a call with user `to`: when his contact list may show `to`, or to answer
    // (the check above). Any thread; reads the databases.
    bool MayStartContact(const Client& from, int64_t to) const;
    // MayStartContact for each user of `to`: those `from` may reach, in the order given. The
    // group tree is read once for the whole list; when the directory cannot be read, only
    // `from` himself and those he answers are reached.
    std::vector<int64_t> MayStartContacts(const Client& from,
                                          const std::vector<int64_t>& to) const;

private:
    // An edit of a user: EditUser's arguments, with what a self-edit keeps.
    struct UserEdit;
    EditResult ApplyUserEdit(const UserEdit& edit);
    // Ends every entry of the user in the client registry, stale ones included, whatever token
    // it holds, but the command session `keep` and the channels that logged on under it (none
    // when null). Returns how many it ended.
    size_t EndSessions(int64_t userId, const Session& keep);
    // The number a new user gets when none is given: the next after the highest, or the lowest
    // free one once the highest is the largest a user may hold. Within the caller's transaction.
    static db::result NextUserNumber(db::connection& conn, int32_t& number);
    long StoreNewUser(const std::vector<Proto::Group>& groups, std::string_view displayName,
                      std::string_view login, std::string_view password, int number,
                      unsigned long timeLimit, uint32_t grants, std::string_view guid,
                      const UserProfile& profile);
    // The contact record of one user, to every command session whose contact list may show
    // him. `dir` is the directory read after the change; null: read here.
    void SendContact(int64_t userId, const std::vector<Proto::Group>& groups, bool online,
                     std::string_view login, std::string_view name, std::string_view number,
                     const ContactDirectory* dir = nullptr);
    // The session's group list from a tree already read; the session's user must be known.
    void SendGroupList(const Session& session, const GroupTree& tree);
    // Group lists (when withGroups, after reloading each user's groups) and full contact lists
    // for every command session, from one reading of the directory.
    void RefreshDirectoryViews(bool withGroups);
    // The directory, whole or (with `viewerGroups`) as much of it as that viewer's list needs;
    // false when the reading failed: logged, nothing sent.
    bool LoadDirectory(ContactDirectory& dir, std::string_view operation,
                       const std::vector<Proto::Group>* viewerGroups = nullptr) const;
    // One contact list for the session's user: the visible users whose name holds `query`
    // (deleted users left out), or the full list when `query` is null.
    void WriteContactList(const Session& session, const std::string* query,
                          const std::unordered_map<int64_t, std::string>& heldAvatars);
    // The user's part of UserUpdate that may hash or verify a password: on the password pool.
    void FinishUserUpdate(const Session& session, const Client& entry,
                          const Proto::USER_UPDATE_REQUEST::Command& cmd);
    // Queues a client request's password work in the requests' share of the pool's places;
    // false (the task destroyed unrun) when the share or the queue is full.
    bool PostPasswordRequest(std::function<void()> task);
    // A join by tag and password: the group looked up on the calling thread, the guess
    // admitted (address and user), then checked on the password pool.
    void JoinGroup(const Session& session, const Client& entry, db::connection& conn,
                   const GroupTree& tree, const Proto::Group& request);
    struct GroupJoin;
    void FinishGroupJoin(GroupJoin& join);
    // Counts one profile edit of the user's own client; false when the user has made as many as
    // a minute allows (the first refusal of a minute is logged).
    bool TakeProfileEdit(int64_t userId);

    ClientContainer& clients_;
    ConferenceContainer& conferences_;
    UserList& users_;
    const std::string& mainDbPath_;
    Common::WorkQueue& passwordChecks_;
    PasswordCheckShares& passwordCheckShares_;
    Security::Fail2Ban& bans_;
    Media& media_;
    DirectoryHooks& hooks_;
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    std::unique_ptr<AvatarDigests> avatarDigests_;
    // How often one user's own profile edits send the record to every session (section
    // Directory, read once, at construction); the avatar's bytes are bounded in FieldRules.
    const int profileEditsPerMinute_;
    struct EditWindow {
        std::chrono::steady_clock::time_point start;
        int count = 0;
    };
    std::mutex editsMutex_;
    std::unordered_map<int64_t, EditWindow> edits_;
    // Wrong group passwords per user within the ban window (setting
    // GroupPasswordFailuresPerUser).
    const std::unique_ptr<UserGuesses> groupGuesses_;
    AnswerCheck answerCheck_;
    TokenIssuer tokenIssuer_;
    SessionEnder sessionEnder_;
};

}  // namespace Processor
