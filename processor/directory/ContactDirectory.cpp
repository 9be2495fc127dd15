/*
 * Turns stored users, groups and membership rows into contact lists cut to what a viewer may see.
 * ContactDirectory reads groups and memberships before users, because the visibility worked out
 * from the first two narrows the user query. A user record becomes a member through ToContact, can
 * be given its avatar or just a digest depending on the hashes the client knows, and, once written
 * as JSON, is packed into frames. UserVisibility answers the same who-sees-whom question from the
 * other end, climbing from one user's groups. A Load that fails can leave partial data, so check
 * its result before asking anything else.
 */
#include "processor/directory/ContactDirectory.h"

#include <openssl/sha.h>

#include <functional>

#include "common/HTMLSymbolsScreener.h"
#include "common/Hex.h"
#include "common/db/connection.h"
#include "common/db/query.h"
#include "common/db/result.h"
#include "proto/CmdContactList.h"

namespace Processor {

std::string AvatarHash(std::string_view avatar) {
    if (avatar.empty()) return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(avatar.data()), avatar.size(), digest);
    std::string hex;
    hex.reserve(2 * SHA256_DIGEST_LENGTH);
    for (unsigned char b : digest) {
        // High half of the byte first, so 0x3f becomes "3f".
        hex.push_back(Common::kHexLower[b >> 4]);
        hex.push_back(Common::kHexLower[b & 0xf]);
    }
    return hex;
}

std::string AvatarDigests::Digest(int64_t userId, std::string_view avatar) {
    if (avatar.empty()) return {};
    // The cheap fingerprint, together with the size, decides whether the cached SHA-256 still
    // belongs to this text.
    const size_t fingerprint = std::hash<std::string_view>{}(avatar);
    {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(userId);
        if (it != entries_.end() && it->second.size == avatar.size() &&
            it->second.fingerprint == fingerprint) {
            return it->second.digest;
        }
    }
    // Hashed without the lock, so two threads that miss on the same user may both compute; each
    // returns the digest of its own text and the later one stays cached.
    Entry e{avatar.size(), fingerprint, AvatarHash(avatar)};
    std::string digest = e.digest;
    std::lock_guard lock(mutex_);
    ++computed_;
    entries_[userId] = std::move(e);
    return digest;
}

size_t AvatarDigests::Computed() const {
    std::lock_guard lock(mutex_);
    return computed_;
}

void ApplyAvatarDelta(Proto::Member& member, std::string_view avatar, const std::string& digest,
                      const Proto::AvatarHashes& known) {
    const auto it = known.find(member.id);
    if (it != known.end() && it->second == digest) return;
    member.avatar = std::string(avatar);
    member.avatar_hash = digest;
    // With a known hash for the id and an avatar now empty, the flag is set and the client drops
    // its copy; an id the client has no hash for, with no avatar, leaves it false.
    member.avatar_set = it != known.end() || !avatar.empty();
}

void ApplyAvatarHashOnly(Proto::Member& member, const std::string& digest,
                         const Proto::AvatarHashes& known) {
    if (digest.empty()) return;
    const auto it = known.find(member.id);
    if (it != known.end() && it->second == digest) return;
    member.avatar_hash = digest;
}

db::result ContactDirectory::Load(db::connection& conn, bool byNumber,
                                  const std::vector<Proto::Group>* viewerGroups) {
    users_.clear();
    byId_.clear();
    membersByGroup_.clear();
    liveByUser_.clear();
    // One viewer's list needs the tree's shape only, and of the users those he sees.
    const auto names = viewerGroups ? GroupTree::Names::None : GroupTree::Names::All;
    if (db::result r = tree_.Load(conn, names); !r) return r;

    db::query q(conn);
    q.prepare("select client_id, group_id, deleted from client_groups order by id");
    while (q.step()) {
        const int64_t client = q.get_int64(0);
        const int64_t group = q.get_int64(1);
        membersByGroup_[group].push_back(client);
        // A null third column marks a live membership. Withdrawn rows still count in
        // membersByGroup_, which decides visibility, but not in liveByUser_, which lists a user's
        // own groups.
        if (q.get_null(2)) liveByUser_[client].push_back(group);
    }
    if (db::result r = q.finish(); !r) return r;

    // A restricted viewer's list reads and sorts only the records of the users he sees: the
    // others' rows are skipped before any of their texts is read. The ids go in as one bound
    // JSON array.
    std::string seen;
    if (viewerGroups != nullptr) {
        // Needs tree_ and membersByGroup_ filled already. A viewer who sees nobody yields "[]",
        // which is not empty, so the filter below stays and selects no rows; only an empty string
        // means all users. Ids 4 and 9 give "[4,9]".
        if (const Visibility v = VisibilityFor(*viewerGroups); !v.everyone) {
            seen.push_back('[');
            for (int64_t id : v.users) {
                if (seen.size() > 1) seen.push_back(',');
                seen += std::to_string(id);
            }
            seen.push_back(']');
        }
    }
    q.prepare(std::string("select id, login, name, number, deleted, avatar, position, phone, "
                          "email, bio, birth_date, gender, digital_footprint, grants, last_seen "
                          "from clients ") +
              (seen.empty() ? "" : "where id in (select value from json_each(?)) ") + "order by " +
              (byNumber ? "cast(number as integer)" : "name"));
    if (!seen.empty()) q.set(0, std::string_view(seen));
    while (q.step()) {
        DirectoryUser u;
        u.id = q.get_int64(0);
        u.login = Common::HTML::Unscreen(q.get_string(1));
        u.name = Common::HTML::Unscreen(q.get_string(2));
        u.number = q.get_int32(3);
        u.deleted = q.get_int64(4) != 0;
        u.avatar = Common::HTML::Unscreen(q.get_string(5));
        u.position = Common::HTML::Unscreen(q.get_string(6));
        u.phone = Common::HTML::Unscreen(q.get_string(7));
        u.email = Common::HTML::Unscreen(q.get_string(8));
        u.bio = Common::HTML::Unscreen(q.get_string(9));
        u.birth_date = Common::HTML::Unscreen(q.get_string(10));
        u.gender = Common::HTML::Unscreen(q.get_string(11));
        u.digital_footprint = q.get_string(12);
        u.grants = static_cast<uint32_t>(q.get_int64(13));
        u.last_seen = q.get_int64(14);
        // The size before the push is the index the record is about to get.
        byId_.emplace(u.id, users_.size());
        users_.push_back(std::move(u));
    }
    if (db::result r = q.finish(); !r) return r;
    for (DirectoryUser& u : users_) {
        if (const auto it = liveByUser_.find(u.id); it != liveByUser_.end()) u.groups = it->second;
    }
    return {};
}

// The pointer goes into users_, so it is valid only until the next Load.
const DirectoryUser* ContactDirectory::FindUser(int64_t id) const {
    const auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : &users_[it->second];
}

// Uses just the tree and the membership rows, which lets Load call it before any user is read. The
// set absorbs users found through several groups or overlapping subtrees.
std::unordered_set<int64_t> ContactDirectory::VisibleUsers(
    const std::vector<Proto::Group>& groups) const {
    std::unordered_set<int64_t> visible;
    auto addMembers = [&](int64_t group) {
        if (const auto it = membersByGroup_.find(group); it != membersByGroup_.end()) {
            visible.insert(it->second.begin(), it->second.end());
        }
    };
    for (const auto& g : groups) {
        addMembers(g.id);
        for (int64_t below : tree_.DescendantIds(g.id)) addMembers(below);
    }
    return visible;
}

ContactDirectory::Visibility ContactDirectory::VisibilityFor(
    const std::vector<Proto::Group>& viewerGroups) const {
    Visibility v;
    // When everyone is true, users stays empty, so ask Sees rather than looking in the set
    // directly.
    v.everyone = !tree_.IsRestricted(viewerGroups);
    if (!v.everyone) v.users = VisibleUsers(viewerGroups);
    return v;
}

std::vector<Proto::Group> ContactDirectory::UserGroups(int64_t userId) const {
    std::vector<Proto::Group> groups;
    const auto it = liveByUser_.find(userId);
    if (it == liveByUser_.end()) return groups;
    for (int64_t id : it->second) {
        const GroupTree::Row* row = tree_.Find(id);
        // A membership row can outlive its group, so ids the tree does not know or marks deleted
        // are skipped.
        if (!row || row->deleted) continue;
        if (row->grants == kGroupPrivate && row->owner_id != userId) continue;
        groups.push_back(GroupTree::ToGroup(*row, 0));
    }
    return groups;
}

db::result UserVisibility::Load(db::connection& conn, int64_t userId) {
    holders_.clear();
    if (db::result r = tree_.Load(conn, GroupTree::Names::None); !r) return r;
    std::vector<int64_t> rows;
    db::query q(conn);
    // No test of the deleted column: withdrawn rows count here as they do in VisibleUsers, and the
    // two must stay alike.
    q.prepare("select group_id from client_groups where client_id = ?");
    q.set(0, userId);
    while (q.step()) rows.push_back(q.get_int64(0));
    if (db::result r = q.finish(); !r) return r;
    // Climbing once from the user's groups spares a descent for each viewer. If he has a row in
    // group 5, which lies below group 2, both are holders, and a restricted viewer in group 2 sees
    // him.
    holders_ = tree_.Ancestry(rows);
    return {};
}

bool UserVisibility::SeenBy(const std::vector<Proto::Group>& viewerGroups) const {
    if (!tree_.IsRestricted(viewerGroups)) return true;
    for (const auto& g : viewerGroups) {
        if (holders_.count(g.id)) return true;
    }
    return false;
}

// Leaves the avatar out, since what to send depends on the hashes the client holds;
// ApplyAvatarDelta or ApplyAvatarHashOnly adds it. Grants are filled in only when viewerIsUser is
// set.
Proto::Member ToContact(const DirectoryUser& user, bool online, bool viewerIsUser) {
    Proto::Member m;
    m.id = user.id;
    m.login = user.login;
    m.name = user.name;
    m.number = std::to_string(user.number);
    m.state = online ? Proto::MemberState::Online : Proto::MemberState::Offline;
    m.deleted = user.deleted;
    m.position = user.position;
    m.phone = user.phone;
    m.email = user.email;
    m.bio = user.bio;
    m.birth_date = user.birth_date;
    m.gender = user.gender;
    m.digital_footprint = user.digital_footprint;
    if (viewerIsUser) m.grants = user.grants;
    m.last_seen = user.last_seen;
    m.groups.reserve(user.groups.size());
    for (int64_t g : user.groups) m.groups.emplace_back(g);
    return m;
}

ContactListFrames::ContactListFrames(int32_t sortType, bool showNumbers) {
    // Cutting the last three characters keeps the opening bracket. This relies on the member list
    // being the last thing Serialize writes.
    const std::string empty =
        Proto::CONTACT_LIST::Command(static_cast<Proto::CONTACT_LIST::SortType>(sortType),
                                     showNumbers, {})
            .Serialize();
    // The frame ends with "[]}}": members go between the brackets.
    prefix_ = empty.substr(0, empty.size() - 3);
}

void ContactListFrames::Add(std::string_view memberJson) {
    // The 4 is one comma plus the closing "]}}". With 262000 bytes held, a member of 140 makes
    // exactly 262144 and still fits; 141 starts a new frame. An empty frame skips the test, so a
    // single oversized member goes out alone in a frame above the limit.
    if (inCurrent_ > 0 && current_.size() + memberJson.size() + 4 > kFrameBytes) {
        current_.append("]}}");
        frames_.push_back(std::move(current_));
        current_.clear();
        inCurrent_ = 0;
    }
    if (inCurrent_ == 0) {
        current_ = prefix_;
    } else {
        current_.push_back(',');
    }
    current_.append(memberJson);
    ++inCurrent_;
}

std::vector<std::string> ContactListFrames::Finish() {
    // With nothing added, the bare prefix gets closed below, giving one valid frame with an empty
    // list.
    if (inCurrent_ == 0 && frames_.empty()) current_ = prefix_;
    if (inCurrent_ > 0 || frames_.empty()) {
        current_.append("]}}");
        frames_.push_back(std::move(current_));
    }
    current_.clear();
    inCurrent_ = 0;
    std::vector<std::string> out;
    // The swap empties frames_ while prefix_ stays, so the object can build another list of the
    // same kind.
    out.swap(frames_);
    return out;
}

}  // namespace Processor
