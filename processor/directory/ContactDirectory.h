#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "processor/directory/GroupTree.h"
#include "proto/AvatarHashes.h"
#include "proto/Member.h"

namespace db {
class connection;
class result;
}  // namespace db

namespace Processor {

// The lower-case hex SHA-256 of an avatar text; empty for an empty avatar.
std::string AvatarHash(std::string_view avatar);

// Avatar digests by user id, computed once per avatar content: a contact list for thousands of
// users hashes only the avatars that changed since the last list. Thread-safe (one mutex, held
// for the look-up only, never while hashing).
class AvatarDigests {
public:
    std::string Digest(int64_t userId, std::string_view avatar);
    // How many digests were computed (not taken from the cache); for tests and benchmarks.
    size_t Computed() const;

private:
    struct Entry {
        size_t size = 0;
        size_t fingerprint = 0;  // std::hash of the avatar text
        std::string digest;
    };
    mutable std::mutex mutex_;
    std::unordered_map<int64_t, Entry> entries_;  // guarded by mutex_
    size_t computed_ = 0;                         // guarded by mutex_
};

// Fills the member's avatar unless the client holds it already: with a known hash equal to the
// digest the member carries no avatar; otherwise avatar, digest and the avatar-present flag
// (set when the client knew some avatar for the id, or the avatar is not empty, so a removed
// avatar reaches the client as an empty one).
void ApplyAvatarDelta(Proto::Member& member, std::string_view avatar, const std::string& digest,
                      const Proto::AvatarHashes& known);

// For a member whose avatar a list has no room left for: only the digest, so the client learns
// that an avatar exists (and asks for it with its next full list). Nothing when the client holds
// this avatar already or the member has none.
void ApplyAvatarHashOnly(Proto::Member& member, const std::string& digest,
                         const Proto::AvatarHashes& known);

// One user as the contact list shows it, unescaped.
struct DirectoryUser {
    int64_t id = 0;
    std::string login;
    std::string name;
    int32_t number = 0;
    bool deleted = false;
    std::string avatar;
    std::string position;
    std::string phone;
    std::string email;
    std::string bio;
    std::string birth_date;
    std::string gender;
    std::string digital_footprint;
    uint32_t grants = 0;
    int64_t last_seen = 0;
    std::vector<int64_t> groups;  // live memberships, in the order they were made
};

// The whole directory read with a fixed number of statements (groups, users, memberships),
// whatever the number of users: what every contact list and group list of one operation is
// built from. A plain value, read on the thread that loaded it.
class ContactDirectory {
public:
    // Users in contact-list order (by number when byNumber, else by name), deleted ones too.
    // With `viewerGroups`, for the one list of that viewer: the tree without its names, and only
    // the users he sees (Users() and FindUser hold no others).
    db::result Load(db::connection& conn, bool byNumber,
                    const std::vector<Proto::Group>* viewerGroups = nullptr);

    const std::vector<DirectoryUser>& Users() const { return users_; }
    const DirectoryUser* FindUser(int64_t id) const;
    const GroupTree& Tree() const { return tree_; }

    // The users a restricted requester sees: members (withdrawn rows included) of his groups
    // and of every group below them.
    std::unordered_set<int64_t> VisibleUsers(const std::vector<Proto::Group>& groups) const;

    // Which users one viewer may see, by his groups: everyone when one of his groups is an
    // ordinary one, else VisibleUsers. The one rule every contact list, search, contact change,
    // pushed contact record, presence notice and start of a chat or call follows (the last two
    // through UserVisibility, the same rule asked for one user).
    struct Visibility {
        bool everyone = true;
        std::unordered_set<int64_t> users;  // when not everyone
        bool Sees(int64_t userId) const { return everyone || users.count(userId) > 0; }
    };
    Visibility VisibilityFor(const std::vector<Proto::Group>& viewerGroups) const;
    // The user's live memberships in live groups, without other users' private groups.
    std::vector<Proto::Group> UserGroups(int64_t userId) const;

    // Statements the last Load ran.
    static constexpr int kStatements = 3;

private:
    struct Membership {
        int64_t client_id;
        int64_t group_id;
        bool deleted;
    };
    GroupTree tree_;
    std::vector<DirectoryUser> users_;
    std::unordered_map<int64_t, size_t> byId_;
    std::unordered_map<int64_t, std::vector<int64_t>> membersByGroup_;  // every row
    std::unordered_map<int64_t, std::vector<int64_t>> liveByUser_;      // live rows, row order
};

// Who may see one user: the rule of ContactDirectory::VisibilityFor asked from the user's side,
// for what concerns one user and many viewers (presence notices) or one viewer that is not
// listing contacts (the start of a chat or a call). A viewer one of whose groups is ordinary sees
// him; a restricted viewer sees him when one of the viewer's groups holds a membership row of
// his (withdrawn ones included) or has such a group in its live subtree.
//
// Load reads two statements (the group tree and the user's membership rows); each viewer is then
// checked against the groups the client registry holds for him, without the database. A plain
// value, read on the thread that loaded it.
class UserVisibility {
public:
    db::result Load(db::connection& conn, int64_t userId);
    bool SeenBy(const std::vector<Proto::Group>& viewerGroups) const;

private:
    GroupTree tree_;
    std::unordered_set<int64_t> holders_;  // groups whose restricted viewers see the user
};

// Builds the member record of a directory user for one viewer.
Proto::Member ToContact(const DirectoryUser& user, bool online, bool viewerIsUser);

// One contact list as one or more "contact_list" frames of at most kFrameBytes each (a frame
// holds at least one member), so a large directory never fills a session's write queue with one
// huge message. Clients merge the members of every frame into their list.
class ContactListFrames {
public:
    static constexpr size_t kFrameBytes = 256 * 1024;

    ContactListFrames(int32_t sortType, bool showNumbers);
    // One member object as Proto::Member writes it.
    void Add(std::string_view memberJson);
    // The frames; one with an empty member list when nothing was added.
    std::vector<std::string> Finish();

private:
    std::string prefix_;
    std::string current_;
    size_t inCurrent_ = 0;
    std::vector<std::string> frames_;
};

}  // namespace Processor
