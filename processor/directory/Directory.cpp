// The directory's own parts: its construction, a user's groups as the directory lists them,
// the contact-state notice that the users who may see someone receive when he comes or goes,
// and whether one user may see another.
#include "processor/directory/Directory.h"

#include <spdlog/spdlog.h>

#include "auth/AccessTokens.h"
#include "common/Settings.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "processor/core/UserGuesses.h"
#include "processor/directory/ContactDirectory.h"
#include "processor/directory/GroupTree.h"
#include "processor/registry/ClientContainer.h"
#include "proto/CmdChangeContactState.h"
#include "proto/Group.h"
#include "security/Fail2Ban.h"

namespace Processor {
namespace {

// A bound's setting; a value that is not above 0 (or no settings at all) gives its default.
int PositiveSetting(const Common::IntSetting& s) {
    const int value = Common::Read(s);
    return value > 0 ? value : s.def;
}

}  // namespace

Directory::Directory(ClientContainer& clients, ConferenceContainer& conferences, UserList& users,
                     const std::string& mainDbPath, PasswordChecks passwordChecks, Media& media,
                     DirectoryHooks& hooks, std::shared_ptr<spdlog::logger> system,
                     std::shared_ptr<spdlog::logger> error)
    : clients_(clients),
      conferences_(conferences),
      users_(users),
      mainDbPath_(mainDbPath),
      passwordChecks_(passwordChecks.queue),
      passwordCheckShares_(passwordChecks.shares),
      bans_(passwordChecks.bans),
      media_(media),
      hooks_(hooks),
      system_(std::move(system)),
      error_(std::move(error)),
      avatarDigests_(std::make_unique<AvatarDigests>()),
      profileEditsPerMinute_(PositiveSetting(Common::Settings::kDirectoryProfileEditsPerMinute)),
      groupGuesses_(std::make_unique<UserGuesses>(
          static_cast<size_t>(PositiveSetting(Common::Settings::kGroupPasswordFailuresPerUser)),
          std::chrono::seconds(Security::Fail2Ban::kFailureWindowSeconds))) {}

Directory::~Directory() = default;

std::vector<Proto::Group> Directory::LoadMemberGroups(int64_t userId) const {
    db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
    return LoadUserGroups(conn, userId);
}

bool Directory::MayStartContact(const Client& from, int64_t to) const {
    if (MaySee(from.id, from.groups, to)) return true;
    // Answering stays open: the other user wrote to this one, or rings this one now.
    return answerCheck_ && answerCheck_(to, from.id);
}

std::vector<int64_t> Directory::MayStartContacts(const Client& from,
                                                 const std::vector<int64_t>& to) const {
    db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
    GroupTree tree;
    db::result r = conn.status();
    if (r) r = tree.Load(conn, GroupTree::Names::None);
    const bool restricted = !r || tree.IsRestricted(from.groups);
    db::query q(conn);
    if (r && restricted) q.prepare("select group_id from client_groups where client_id = ?");
    std::vector<int64_t> reached;
    std::vector<int64_t> rows;
    for (const int64_t id : to) {
        bool seen = id == from.id || !restricted;
        if (!seen && r) {
            // Seen when one of the viewer's groups holds the user or has him in its subtree.
            rows.clear();
            q.set(0, id);
            while (q.step()) rows.push_back(q.get_int64(0));
            r = q.finish();
            const auto holders = tree.Ancestry(rows);
            for (const Proto::Group& g : from.groups) seen = seen || holders.count(g.id) != 0;
        }
        if (seen || (answerCheck_ && answerCheck_(id, from.id))) reached.push_back(id);
    }
    if (!r) {
        error_->error("MayStartContacts :: Directory could not be read (id: {0:d}): {1}", from.id,
                      r.message());
    }
    return reached;
}

std::vector<Proto::Group> Directory::GetUserGroups(int64_t userId) const {
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    const auto privateGroup = db::scalar<int64_t>(
        conn, "select id from groups where grants = 2 and owner_id = ?", userId);
    db::result r = privateGroup.status();
    const int64_t privateId = privateGroup.has_value() ? *privateGroup : -1;
    std::vector<int64_t> ids;
    if (privateId != -1) ids.push_back(privateId);
    db::query q(conn);
    q.prepare("select group_id from client_groups where client_id = ?");
    q.set(0, userId);
    while (q.step()) {
        if (q.get_int64(0) != privateId) ids.push_back(q.get_int64(0));
    }
    if (r) r = q.finish();
    std::vector<Proto::Group> groups;
    // Group passwords stay in the database: the lists held in memory never carry them.
    q.prepare("select parent_id, tag, name, owner_id, grants from groups where id = ?");
    for (int64_t id : ids) {
        q.set(0, id);
        if (q.step()) {
            const auto grants = static_cast<uint32_t>(q.get_int64(4));
            const int64_t owner = q.get_int64(3);
            // Another user's private group is not this user's group.
            if (!(grants == 2 && owner != userId)) {
                groups.emplace_back(id, q.get_int64(0), q.get_string(1), q.get_string(2), owner, "",
                                    grants, 0, false);
            }
        }
        if (db::result groupRead = q.finish(); r) r = std::move(groupRead);
    }
    if (!r) {
        error_->error("GetUserGroups :: Groups could not be read (id: {0:d}): {1}", userId,
                      r.message());
    }
    return groups;
}

void Directory::SendChangeContactState(int64_t userId, bool online) {
    const int64_t now = Auth::NowSeconds();
    UserVisibility visibility;
    bool known = false;
    {
        db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
        if (const db::result r =
                db::exec(conn, "update clients set last_seen = ? where id = ?", now, userId);
            !r) {
            error_->error("SendChangeContactState :: last_seen was not stored (id: {0:d}): {1}",
                          userId, r.message());
        }
        if (const db::result r = visibility.Load(conn, userId); r) {
            known = true;
        } else {
            error_->error(
                "SendChangeContactState :: Directory could not be read (id: {0:d}): {1}; only "
                "the user's own sessions are told",
                userId, r.message());
        }
    }
    const std::string frame =
        Proto::CHANGE_CONTACT_STATE::Command(
            userId, online ? Proto::MemberState(2) : Proto::MemberState(1), now)
            .Serialize();
    // Presence goes where the contact list shows the user: each viewer is checked against the
    // groups the registry holds for him. Only the latest state counts: a notice about the user
    // still queued to a viewer gives way to this one, so that a burst of logons and logouts
    // leaves each viewer about as many frames as it can take.
    for (const auto& s : clients_.GetCommandSessions()) {
        const int64_t viewer = clients_.GetId(s);
        if (viewer == 0) continue;  // gone since the list was taken
        if (viewer != userId && !(known && visibility.SeenBy(clients_.GetGroups(s)))) continue;
        s->write_latest(std::string(frame), Proto::CHANGE_CONTACT_STATE::kCommandType, userId);
    }
}

bool Directory::MaySee(int64_t viewerId, const std::vector<Proto::Group>& viewerGroups,
                       int64_t userId) const {
    if (viewerId == userId) return true;
    db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
    UserVisibility visibility;
    db::result r = conn.status();
    if (r) r = visibility.Load(conn, userId);
    if (!r) {
        error_->error("MaySee :: Directory could not be read (id: {0:d}, user: {1:d}): {2}",
                      viewerId, userId, r.message());
        return false;
    }
    return visibility.SeenBy(viewerGroups);
}

}  // namespace Processor
