// The group tree as clients and the administration see it: group lists, creating, editing and
// deleting groups, and the client's own requests (a limited invite group, joining by tag).
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "auth/PasswordHash.h"
#include "common/Hex.h"
#include "common/Random.h"
#include "common/RunGuarded.h"
#include "common/SourceLog.h"
#include "common/WorkQueue.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/directory/Directory.h"
#include "processor/directory/GroupTree.h"
#include "processor/core/AddressAttempt.h"
#include "processor/core/PasswordCheckShares.h"
#include "processor/core/UserGuesses.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/FieldRules.h"
#include "processor/registry/UserGrant.h"
#include "processor/registry/UserList.h"
#include "proto/CmdGroupList.h"
#include "proto/CmdGroupUpdateRequest.h"
#include "proto/CmdGroupUpdateResponse.h"

namespace Processor {

namespace {

using GroupResult = Proto::GROUP_UPDATE_RESPONSE::Result;

// A wrong group password counts where a wrong logon password does.
constexpr auto kBanType = Security::InterfaceType::ClientApplication;

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& RefusalLog() {
    return Common::SourceLogThrottle::Shared();
}

constexpr std::string_view kPersonalRoot = "Личные контакты";
constexpr std::string_view kCompanyRoot = "Контакты компании";

// The rule for the users a group save names, wherever one names them: each id names a live
// user. `refusal` when one names none (a deleted user, an id not given yet, which would hand
// the group to the next user made), Failed when the users cannot be read; nothing when all may
// be stored.
std::optional<EditResult> UsersRefusal(db::connection& conn, const std::vector<int64_t>& ids,
                                       EditResult refusal) {
    db::query q(conn);
    q.prepare("select 1 from clients where id = ? and deleted is null");
    for (const int64_t id : ids) {
        q.set(0, id);
        const bool live = q.step();
        if (q.reset() != 0) return EditResult::Failed;
        if (!live) return refusal;
    }
    if (!q.finish()) return EditResult::Failed;
    return std::nullopt;
}

// A group's owner: a positive id names a live user (0 and below stand for nobody).
std::optional<EditResult> OwnerRefusal(db::connection& conn, int64_t ownerId) {
    if (ownerId <= 0) return std::nullopt;
    return UsersRefusal(conn, {ownerId}, EditResult::NoOwner);
}

// A group's members, checked inside the write that stores them, so that a user deleted
// meanwhile is never stored as one.
std::optional<EditResult> MembersRefusal(db::connection& conn, const std::vector<int64_t>* ids) {
    if (ids == nullptr) return std::nullopt;
    return UsersRefusal(conn, *ids, EditResult::NoMember);
}

// Inside the caller's transaction: the group's live memberships become exactly `wanted`
// (ascending, no repeats). Removed rows are kept marked deleted, new ones inserted.
db::result WriteGroupMembers(db::connection& conn, int64_t groupId,
                             const std::vector<int64_t>& wanted) {
    std::vector<int64_t> current;
    db::query q(conn);
    q.prepare("select client_id from client_groups where group_id = ? and deleted is null");
    q.set(0, groupId);
    while (q.step()) current.push_back(q.get_int64(0));
    db::result r = q.finish();
    q.close();
    std::sort(current.begin(), current.end());
    for (const int64_t id : current) {
        if (!r) break;
        if (!std::binary_search(wanted.begin(), wanted.end(), id)) {
            r = db::exec(
                conn, "update client_groups set deleted = 1 where group_id = ? and client_id = ?",
                groupId, id);
        }
    }
    for (const int64_t id : wanted) {
        if (!r) break;
        if (!std::binary_search(current.begin(), current.end(), id)) {
            r = db::exec(conn, "insert into client_groups (client_id, group_id) values (?, ?)", id,
                         groupId);
        }
    }
    return r;
}

// A random version-4 UUID in its 36-character lower-case form.
std::string NewGuid() {
    std::string b = Common::RandomBytes(16);
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        const auto c = static_cast<unsigned char>(b[i]);
        out.push_back(Common::kHexLower[c >> 4]);
        out.push_back(Common::kHexLower[c & 0xf]);
    }
    return out;
}

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// A hash for a non-empty password; empty stays empty (no password to join with).
bool HashGroupPassword(std::string_view password, std::string& out) {
    out.clear();
    if (password.empty()) return true;
    out = Auth::HashPassword(password);
    return !out.empty();
}

// A clear-text password of an older database is replaced by its hash on its first successful
// use; a password changed meanwhile is left alone.
void RehashGroupPassword(db::connection& conn, int64_t groupId, const std::string& stored,
                         const std::string& presented, spdlog::logger& error) {
    const std::string hash = Auth::HashPassword(presented);
    const db::result r =
        hash.empty()
            ? db::result(-1, "no hash could be made")
            : db::exec(conn, "update groups set password = ? where id = ? and password = ?", hash,
                       groupId, stored);
    if (!r) {
        error.error("UpdateGroup :: Stored group password could not be re-hashed (id: {0:d}): {1}",
                    groupId, r.message());
    }
}

// A group goes below a live group, or at the top (0): below a missing or deleted one it would
// be in no list.
bool ParentExists(const GroupTree& tree, int64_t parentId) {
    if (parentId == 0) return true;
    const GroupTree::Row* row = tree.Find(parentId);
    return row != nullptr && !row->deleted;
}

void Reply(const IProcessor::Session& session, int64_t id, GroupResult result) {
    session->write(Proto::GROUP_UPDATE_RESPONSE::Command(id, result).Serialize());
}

}  // namespace

void Directory::SendGroupList(const Session& session, const GroupTree& tree) {
    const std::vector<Proto::Group> mine = clients_.GetGroups(session);
    std::vector<Proto::Group> list;
    if (!mine.empty() && tree.IsRestricted(mine)) {
        for (const Proto::Group& g : mine) {
            const bool listed = std::any_of(list.begin(), list.end(),
                                            [&](const Proto::Group& l) { return l.id == g.id; });
            if (listed) continue;
            Proto::Group top = g;
            top.parent_id = 0;
            top.password.clear();
            list.push_back(top);
            std::vector<Proto::Group> below;
            tree.Walk(g.id, -1, below);
            for (Proto::Group& b : below) {
                ++b.level;
                list.push_back(std::move(b));
            }
        }
    } else {
        const int64_t user = clients_.GetId(session);
        std::vector<Proto::Group> all;
        tree.Walk(0, -1, all);
        for (Proto::Group& g : all) {
            if (g.grants == kGroupPrivate && g.owner_id != user) continue;
            if (g.parent_id == 0) {
                g.name = std::string(g.grants == kGroupPrivate ? kPersonalRoot : kCompanyRoot);
            }
            list.push_back(std::move(g));
        }
    }
    session->write(Proto::GROUP_LIST::Command(list).Serialize());
}

void Directory::GroupList(const Session& session) {
    if (!session) return;
    // The tree is not shown to a connection that has not logged on (the front end refuses its
    // commands before the logon, with a line of its own; this is one that logged off since).
    if (clients_.GetId(session) == 0) return;
    db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);  // once per logon
    GroupTree tree;
    db::result r = conn.status();
    // Other users' private groups are never listed to him: their names are not read.
    if (r) r = tree.Load(conn, GroupTree::Names::ForViewer, clients_.GetId(session));
    if (!r) {
        error_->error("GroupList :: Groups could not be read: {0}", r.message());
        return;
    }
    SendGroupList(session, tree);
}

long Directory::CreateGroup(long parentId, std::string_view name, std::string_view tag,
                            std::string_view password, bool limited, std::string_view guid,
                            long ownerId, const std::vector<int64_t>* members,
                            EditResult* outcome) {
    EditResult unused;
    EditResult& result = outcome ? *outcome : unused;
    result = EditResult::Failed;
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    GroupTree tree;
    db::result r = conn.status();
    if (r) r = tree.Load(conn);
    const int64_t parent = parentId == 0 ? tree.BaseGroupId() : parentId;
    if (r && !ParentExists(tree, parent)) {
        error_->warn("CreateGroup :: No such parent group (tag: {0}, parent_id: {1:d})", tag,
                     parent);
        result = EditResult::NoParent;
        return 0;
    }
    if (const auto refusal = r ? OwnerRefusal(conn, ownerId) : std::nullopt) {
        error_->warn("CreateGroup :: No such owner (tag: {0}, owner_id: {1:d})", tag,
                     static_cast<int64_t>(ownerId));
        result = *refusal;
        return 0;
    }
    std::string hash;
    if (!HashGroupPassword(password, hash)) {
        error_->error("CreateGroup :: Password could not be hashed (tag: {0})", tag);
        return 0;
    }
    int64_t id = 0;
    std::optional<EditResult> refused;
    {
        db::transaction tr(conn);
        if (r) r = tr.start();
        if (r) refused = MembersRefusal(conn, members);
        if (refused) {
            error_->warn("CreateGroup :: A member names no user (tag: {0})", tag);
            result = *refused;
            return 0;  // rolled back
        }
        const std::string groupGuid = guid.empty() ? NewGuid() : std::string(guid);
        if (r) {
            r = db::exec(conn,
                         "insert into groups (parent_id, name, tag, password, grants, guid, "
                         "owner_id) values (?, ?, ?, ?, ?, ?, ?)",
                         parent, name, tag, hash, limited ? int{kGroupLimited} : 0, groupGuid,
                         static_cast<int64_t>(ownerId));
        }
        const auto rowid = db::scalar<int64_t>(conn, "select last_insert_rowid()");
        if (r) r = rowid.status();
        if (r) id = *rowid;
        if (r && members) r = WriteGroupMembers(conn, id, *members);
        if (r) r = tr.commit();
    }
    if (!r) {
        error_->error("CreateGroup :: Group was not stored (tag: {0}): {1}", tag, r.message());
        return 0;
    }
    result = EditResult::Stored;
    if (r = tree.Load(conn); !r) return static_cast<long>(id);
    for (const Session& s : clients_.GetCommandSessions()) {
        const std::vector<Proto::Group> groups = clients_.GetGroups(s);
        if (!tree.IsRestricted(groups) || tree.Sees(id, groups)) SendGroupList(s, tree);
    }
    return static_cast<long>(id);
}

EditResult Directory::EditGroup(long groupId, long parentId, std::string_view name,
                                std::string_view tag, long ownerId, std::string_view password,
                                int grants, std::string_view guid,
                                const std::vector<int64_t>* members) {
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    GroupTree tree;
    db::result r = conn.status();
    if (r) r = tree.Load(conn);
    const GroupTree::Row* row = r ? tree.Find(groupId) : nullptr;
    // A deleted group is no group: nothing is written and no list is sent.
    if (!row || row->deleted) {
        error_->warn("EditGroup :: No such group (id: {0:d})", static_cast<int64_t>(groupId));
        return r ? EditResult::NotFound : EditResult::Failed;
    }
    const auto storedGuid = db::scalar<std::string>(
        conn, "select coalesce(guid, '') from groups where id = ?", static_cast<int64_t>(groupId));
    Proto::Group g = GroupTree::ToGroup(*row, 0);
    if (parentId != -1) g.parent_id = parentId;
    if (!name.empty()) g.name = std::string(name);
    if (!tag.empty()) g.tag = std::string(tag);
    const int64_t storedOwner = g.owner_id;
    if (ownerId != -1) g.owner_id = ownerId;
    if (grants != -1) {
        g.grants = grants != 0 ? (g.grants | kGroupLimited) : (g.grants & ~kGroupLimited);
    }
    // A group may not be moved below itself: that would cut it and its subtree off the tree.
    const auto below = tree.DescendantIds(groupId);
    if (g.parent_id == groupId ||
        std::find(below.begin(), below.end(), g.parent_id) != below.end()) {
        error_->warn("EditGroup :: Parent would make a cycle (id: {0:d}, parent_id: {1:d})",
                     static_cast<int64_t>(groupId), g.parent_id);
        return EditResult::Refused;
    }
    if (g.parent_id != row->parent_id && !ParentExists(tree, g.parent_id)) {
        error_->warn("EditGroup :: No such parent group (id: {0:d}, parent_id: {1:d})",
                     static_cast<int64_t>(groupId), g.parent_id);
        return EditResult::NoParent;
    }
    // An owner kept as stored is not set by this save: a user deleted since keeps his groups.
    if (g.owner_id != storedOwner) {
        if (const auto refusal = OwnerRefusal(conn, g.owner_id)) {
            error_->warn("EditGroup :: No such owner (id: {0:d}, owner_id: {1:d})", g.id,
                         g.owner_id);
            return *refusal;
        }
    }
    std::string hash;
    if (!HashGroupPassword(password, hash)) {
        error_->error("EditGroup :: Password could not be hashed (id: {0:d})",
                      static_cast<int64_t>(groupId));
        return EditResult::Failed;
    }
    const std::string newGuid =
        guid.empty() && storedGuid.has_value() ? *storedGuid : std::string(guid);
    {
        db::transaction tr(conn);
        r = tr.start();
        if (const auto refused = r ? MembersRefusal(conn, members) : std::nullopt) {
            error_->warn("EditGroup :: A member names no user (id: {0:d})", g.id);
            return *refused;  // rolled back
        }
        if (r) {
            r = db::exec(conn,
                         "update groups set parent_id = ?, name = ?, tag = ?, grants = ?, guid = "
                         "?, owner_id = ? where id = ?",
                         g.parent_id, g.name, g.tag, static_cast<int64_t>(g.grants), newGuid,
                         g.owner_id, g.id);
        }
        if (r && !hash.empty()) {
            r = db::exec(conn, "update groups set password = ? where id = ?", hash, g.id);
        }
        if (r && members) r = WriteGroupMembers(conn, g.id, *members);
        if (r) r = tr.commit();
    }
    if (!r) {
        error_->error("EditGroup :: Group was not stored (id: {0:d}): {1}", g.id, r.message());
        return EditResult::Failed;
    }
    clients_.UpdateGroup(g);
    if (r = tree.Load(conn); !r) return EditResult::Stored;
    for (const Session& s : clients_.GetCommandSessions()) {
        const std::vector<Proto::Group> groups = clients_.GetGroups(s);
        if (!tree.IsRestricted(groups) || tree.Sees(g.id, groups)) SendGroupList(s, tree);
    }
    return EditResult::Stored;
}

void Directory::DeleteGroup(long groupId) {
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    GroupTree tree;
    db::result r = conn.status();
    if (r) r = tree.Load(conn);
    std::vector<int64_t> ids{groupId};
    if (r) {
        const auto below = tree.DescendantIds(groupId);
        ids.insert(ids.end(), below.begin(), below.end());
    }
    {
        db::transaction tr(conn);
        if (r) r = tr.start();
        for (int64_t id : ids) {
            if (r) r = db::exec(conn, "update groups set deleted = 1 where id = ?", id);
            if (r)
                r = db::exec(conn, "update client_groups set deleted = 1 where group_id = ?", id);
        }
        if (r) r = tr.commit();
    }
    if (!r) {
        error_->error("DeleteGroup :: Group was not deleted (id: {0:d}): {1}",
                      static_cast<int64_t>(groupId), r.message());
        return;
    }
    if (r = tree.Load(conn); !r) return;
    for (const Session& s : clients_.GetCommandSessions()) SendGroupList(s, tree);
}

std::string Directory::GetGroupTag(long groupId) {
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    const auto tag =
        db::scalar<std::string>(conn, "select tag from groups where id = ? and deleted is null",
                                static_cast<int64_t>(groupId));
    return tag.has_value() ? *tag : std::string();
}

bool Directory::IsGroupTagDuplicated(std::string_view tag) {
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    const auto id =
        db::scalar<int64_t>(conn, "select id from groups where tag = ? and deleted is null", tag);
    return id.has_value();
}

void Directory::GetAPIGroups(long startGroupId, std::vector<Proto::Group>& groups) const {
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    GroupTree tree;
    db::result r = conn.status();
    if (r) r = tree.Load(conn);
    if (!r) {
        error_->error("GetAPIGroups :: Groups could not be read: {0}", r.message());
        return;
    }
    std::vector<Proto::Group> all;
    tree.Walk(startGroupId, -1, all);
    for (Proto::Group& g : all) {
        if ((g.grants & kGroupPrivate) == 0) groups.push_back(std::move(g));
    }
}

void Directory::UpdateGroup(const Session& session,
                            const Proto::GROUP_UPDATE_REQUEST::Command& cmd) {
    if (!session) return;
    const Client entry = clients_.GetClient(session);
    // Refused before the logon by the front end, with a line of its own; logged off since here.
    if (entry.id == -1) return;
    using Action = Proto::GROUP_UPDATE_REQUEST::Action;
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    GroupTree tree;
    db::result r = conn.status();
    if (r) r = tree.Load(conn);
    if (!r) {
        error_->error("UpdateGroup :: Groups could not be read: {0}", r.message());
        return;
    }

    if (cmd.action == Action::Join) return JoinGroup(session, entry, conn, tree, cmd.group);
    if (cmd.action != Action::Create) return;

    const uint32_t grants = users_.GetClient(entry.id).grants;
    if ((grants & (kGrantPlatformOwner | kGrantGroupsPrivateCreate)) == 0) {
        error_->error(
            "Processor::UpdateGroup :: User does not have grants to create private "
            "groups [SECURITY ALERT!]");
        return Reply(session, -1, GroupResult::Denied);
    }
    const std::string name = Trim(cmd.group.name);
    const std::string tag = Trim(cmd.group.tag);
    if (name.empty() || tag.empty()) return Reply(session, -1, GroupResult::Denied);
    if (std::string why = FieldRules::GroupRefusal(name, tag); !why.empty()) {
        Common::LogFromSource(RefusalLog(), LogSource(session.get()), *system_,
                              spdlog::level::warn,
                              "UpdateGroup :: group refused (client_id: {0}, reason: {1})",
                              entry.id, why);
        return Reply(session, -1, GroupResult::Denied);
    }
    if (IsGroupTagDuplicated(tag)) return Reply(session, -1, GroupResult::TagExists);
    int64_t parent = cmd.group.parent_id >= 1 ? cmd.group.parent_id : tree.BaseGroupId();
    // The new group goes below a live group the user sees, never into a personal list.
    const GroupTree::Row* parentRow = tree.Find(parent);
    if (!parentRow || parentRow->deleted || parentRow->grants == kGroupPrivate ||
        (tree.IsRestricted(entry.groups) && !tree.Sees(parent, entry.groups))) {
        return Reply(session, -1, GroupResult::Denied);
    }
    std::string hash;
    if (!HashGroupPassword(cmd.group.password, hash)) {
        error_->error("UpdateGroup :: Password could not be hashed (id: {0:d})", entry.id);
        return Reply(session, -1, GroupResult::Denied);
    }
    int64_t id = 0;
    {
        db::transaction tr(conn);
        r = tr.start();
        if (r) {
            r = db::exec(conn,
                         "insert into groups (parent_id, name, tag, password, grants, guid, "
                         "owner_id) values (?, ?, ?, ?, ?, ?, ?)",
                         parent, name, tag, hash, int{kGroupLimited}, NewGuid(), entry.id);
        }
        const auto rowid = db::scalar<int64_t>(conn, "select last_insert_rowid()");
        if (r) r = rowid.status();
        if (r) id = *rowid;
        if (r) {
            r = db::exec(conn, "insert into client_groups (client_id, group_id) values (?, ?)",
                         entry.id, id);
        }
        if (r) r = tr.commit();
    }
    if (!r) {
        error_->error("UpdateGroup :: Group was not stored (id: {0:d}, tag: {1}): {2}", entry.id,
                      tag, r.message());
        return Reply(session, -1, GroupResult::Denied);
    }
    const Proto::Group group(id, parent, tag, name, entry.id, "", kGroupLimited, 0, false);
    clients_.AddToGroup(entry.id, group);
    users_.AddToGroup(entry.id, group);
    system_->info("GroupUpdate :: Created limited invite group (id: {0}, tag: {1}, owner_id: {2})",
                  id, tag, entry.id);
    Reply(session, id, GroupResult::Success);
    RefreshContactLists();
}

// A join between its cheap steps on the I/O thread and its check on the password pool. It holds
// the address's check slot and the user's guess until the check ends; a join that never gets
// there (refused when admitted, dropped when the core stops) gives both back uncounted and is
// answered as refused.
struct Directory::GroupJoin {
    GroupJoin(Directory& owner, Session session, Client entry, int64_t groupId, std::string stored,
              std::string presented)
        : owner(owner),
          session(std::move(session)),
          entry(std::move(entry)),
          groupId(groupId),
          stored(std::move(stored)),
          presented(std::move(presented)),
          attempt(owner.bans_, this->session->client_ip(), kBanType) {}
    ~GroupJoin() {
        Common::RunGuarded("GroupJoin release", [this] {
            End(false);  // never checked: no failure
            if (!started) Reply(session, -1, GroupResult::Denied);
        });
        OPENSSL_cleanse(presented.data(), presented.size());
    }
    GroupJoin(const GroupJoin&) = delete;
    GroupJoin& operator=(const GroupJoin&) = delete;

    // Takes the address's check slot, then the user's guess. The refusal's reason, or null.
    const char* Admit() {
        if (!attempt.Begin()) return "address banned, or its guesses under way reach the limit";
        if (!owner.groupGuesses_->TryBegin(entry.id)) return "too many wrong group passwords";
        guessHeld = true;
        return nullptr;
    }
    // Gives back what is held and, when the check failed, counts the failure toward both the
    // address's ban and the user's bound. Idempotent.
    void End(bool failed) {
        attempt.End(failed);
        if (guessHeld) {
            guessHeld = false;
            owner.groupGuesses_->End(entry.id, failed);
        }
    }

    Directory& owner;
    const Session session;
    const Client entry;
    const int64_t groupId;
    const std::string stored;
    std::string presented;
    AddressAttempt attempt;
    bool guessHeld = false;
    bool started = false;  // the check began: it answers for itself
};

bool Directory::PostPasswordRequest(std::function<void()> task) {
    // The place is given back when the work starts, or with the task when it goes unrun.
    class Place {
    public:
        explicit Place(PasswordCheckShares& shares) : shares_(shares) {}
        ~Place() { Leave(); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        void Leave() {
            if (held_) shares_.GiveRequest();
            held_ = false;
        }

    private:
        PasswordCheckShares& shares_;
        bool held_ = true;
    };
    if (!passwordCheckShares_.TryTakeRequest()) return false;
    auto place = std::make_shared<Place>(passwordCheckShares_);
    return passwordChecks_.TryPost([place, task = std::move(task)] {
        place->Leave();
        task();
    });
}

void Directory::JoinGroup(const Session& session, const Client& entry, db::connection& conn,
                          const GroupTree& tree, const Proto::Group& request) {
    const uint64_t source = LogSource(session.get());
    const auto id = db::scalar<int64_t>(
        conn, "select id from groups where tag = ? and deleted is null order by id", request.tag);
    const GroupTree::Row* row = id.has_value() ? tree.Find(*id) : nullptr;
    // Only live groups that are meant to be joined: never the base group, nor anyone's personal
    // contact list.
    if (!row || row->id == 0 || row->id == tree.BaseGroupId() || row->grants == kGroupPrivate) {
        Common::LogFromSource(RefusalLog(), source, *error_, spdlog::level::warn,
                              "UpdateGroup, can't find the group with tag: {}", request.tag);
        return Reply(session, -1, GroupResult::NotFound);
    }
    const auto stored = db::scalar<std::string>(
        conn, "select coalesce(password, '') from groups where id = ?", row->id);
    // A group without a password cannot be joined by tag; there is no secret to guess.
    if (!stored.has_value() || (*stored).empty()) {
        return Reply(session, -1, GroupResult::WrongPassword);
    }
    auto join =
        std::make_shared<GroupJoin>(*this, session, entry, row->id, *stored, request.password);
    const char* refused = join->Admit();
    if (!refused && PostPasswordRequest([this, join] { FinishGroupJoin(*join); })) return;
    if (!refused) refused = "password check queue full";
    Common::LogFromSource(RefusalLog(), source, *error_, spdlog::level::warn,
                          "UpdateGroup :: {1}, join refused (id: {0:d}, client_ip: {2})", entry.id,
                          refused, join->attempt.ip());
    // The last holder of the join: it gives back what it took and answers the refusal.
}

void Directory::FinishGroupJoin(GroupJoin& join) {
    join.started = true;
    const Session& session = join.session;
    const Client& entry = join.entry;
    const int64_t groupId = join.groupId;
    const bool ok = Auth::VerifyPassword(join.stored, join.presented);
    // The failure is counted before the answer leaves, so that the next guess already sees it.
    join.End(!ok);
    if (!ok) return Reply(session, -1, GroupResult::WrongPassword);
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    GroupTree tree;
    db::result r = conn.status();
    if (r) r = tree.Load(conn);
    const GroupTree::Row* row = r ? tree.Find(groupId) : nullptr;
    if (!row || row->deleted) return Reply(session, -1, GroupResult::NotFound);
    bool added = false;
    {
        db::transaction tr(conn);
        r = tr.start();
        const auto member = db::scalar<int64_t>(
            conn,
            "select id from client_groups where group_id = ? and client_id = ? and deleted is "
            "null",
            groupId, entry.id);
        if (r) r = member.status();
        if (r && !member.has_value()) {
            r = db::exec(conn, "insert into client_groups (group_id, client_id) values (?, ?)",
                         groupId, entry.id);
            added = true;
        }
        if (r) r = tr.commit();
    }
    if (!r) {
        error_->error("UpdateGroup :: Membership was not stored (id: {0:d}, group: {1:d}): {2}",
                      entry.id, groupId, r.message());
        return Reply(session, -1, GroupResult::Denied);
    }
    if (!Auth::IsPasswordHash(join.stored)) {
        RehashGroupPassword(conn, groupId, join.stored, join.presented, *error_);
    }
    if (!added) return;  // already a member: nothing changed, nothing to tell
    Reply(session, -1, GroupResult::Success);
    const Proto::Group group = GroupTree::ToGroup(*row, 0);
    clients_.AddToGroup(entry.id, group);
    users_.AddToGroup(entry.id, group);
    std::vector<Proto::Group> groups = clients_.GetGroups(session);
    SendContact(entry.id, groups, true, entry.login, entry.name, std::to_string(entry.number));
    for (const Session& s : clients_.GetCommandSessions(entry.id)) SendGroupList(s, tree);
}

}  // namespace Processor
