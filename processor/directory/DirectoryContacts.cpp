// Contact lists: the search a client asks for, the full list a session is sent, the record of
// one user pushed to everyone, personal contacts, and the refresh of every client's lists.
// Every list is built from one reading of the directory (a fixed number of statements, not one
// per user) and written in frames of bounded size.
#include <spdlog/spdlog.h>

#include <unordered_set>

#include "common/HTMLSymbolsScreener.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/directory/ContactDirectory.h"
#include "processor/directory/Directory.h"
#include "processor/directory/DirectoryHooks.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/UserList.h"
#include "proto/CmdContactList.h"
#include "proto/CmdContactsUpdate.h"
#include "proto/CmdSearchContact.h"

namespace Processor {

namespace {

// Avatar bytes one contact list carries at most. The rest of its members carry only their
// avatar's digest (the client keeps what it holds and asks again for the others with its next
// full list), so one list never fills the session's write queue.
constexpr size_t kContactListAvatarBudget = 8 * 1024 * 1024;

using SortType = Proto::CONTACT_LIST::SortType;

std::unordered_set<int64_t> OnlineUsers(const ClientContainer& clients) {
    return clients.GetOnlineIds();
}

// Which users of the directory one viewer's list holds, and how each member is written.
struct ListSpec {
    int64_t viewer = 0;
    const std::vector<Proto::Group>* viewerGroups = nullptr;
    bool full = true;                                       // deleted users included
    const std::unordered_set<int64_t>* matching = nullptr;  // null: every user
};

// Walks the directory in its order for one viewer. `write` gets each member to list, whether
// it is the viewer himself and whether its avatar still fits the list's budget, and answers
// how many avatar bytes it used.
template <typename Write>
void ForEachContact(const ContactDirectory& dir, const ListSpec& spec, Write&& write) {
    const ContactDirectory::Visibility visible = dir.VisibilityFor(*spec.viewerGroups);
    size_t avatarLeft = kContactListAvatarBudget;
    for (const DirectoryUser& u : dir.Users()) {
        if (u.deleted && !spec.full) continue;
        if (spec.matching && !spec.matching->count(u.id)) continue;
        if (!visible.Sees(u.id)) continue;
        const size_t used = write(u, u.id == spec.viewer, u.avatar.size() <= avatarLeft);
        avatarLeft -= std::min(used, avatarLeft);
    }
}

void WriteFrames(const IProcessor::Session& session, ContactListFrames& frames) {
    for (std::string& f : frames.Finish()) session->write(std::move(f));
}

}  // namespace

bool Directory::LoadDirectory(ContactDirectory& dir, std::string_view operation,
                              const std::vector<Proto::Group>* viewerGroups) const {
    // Every logon reads the directory: the thread's open connection is reused.
    db::connection conn(db::dbms::sqlite, mainDbPath_, db::reuse::thread);
    db::result r = conn.status();
    if (r) r = dir.Load(conn, hooks_.Settings().usersSortType, viewerGroups);
    if (!r) {
        error_->error("{0} :: Directory could not be read: {1}", operation, r.message());
        return false;
    }
    return true;
}

void Directory::SearchContact(const Session& session, const Proto::SEARCH_CONTACT::Command& cmd) {
    const bool full = cmd.query == Proto::SEARCH_CONTACT::kFullListQuery;
    WriteContactList(session, full ? nullptr : &cmd.query, cmd.avatar_hashes);
}

void Directory::SendContactList(const Session& session,
                                const std::unordered_map<int64_t, std::string>& heldAvatars) {
    WriteContactList(session, nullptr, heldAvatars);
}

void Directory::WriteContactList(const Session& session, const std::string* query,
                                 const std::unordered_map<int64_t, std::string>& heldAvatars) {
    if (!session) return;
    const int64_t viewer = clients_.GetId(session);
    // Refused before the logon by the front end, with a line of its own; logged off since here.
    if (viewer == 0) return;
    const std::vector<Proto::Group> groups = clients_.GetGroups(session);
    const bool full = query == nullptr;

    ContactDirectory dir;
    if (!LoadDirectory(dir, "SearchContact", &groups)) return;
    std::unordered_set<int64_t> matching;
    if (!full) {
        // Names are stored escaped: the query is escaped the same way, so that a quote in it
        // finds the names holding one. It is a bound value, never part of the statement.
        db::connection conn(db::dbms::sqlite, mainDbPath_);
        db::query q(conn);
        q.prepare("select id from clients where deleted is null and upper(name) like upper(?)");
        q.set(0, "%" + Common::HTML::Screen(*query) + "%");
        while (q.step()) matching.insert(q.get_int64(0));
        if (db::result r = q.finish(); !r) {
            error_->error("SearchContact :: Search failed (id: {0:d}): {1}", viewer, r.message());
            return;
        }
    }

    const DirectorySettings settings = hooks_.Settings();
    const std::unordered_set<int64_t> online = OnlineUsers(clients_);
    ContactListFrames frames(settings.usersSortType ? 2 : 1, settings.showNumberOnContactList);
    ListSpec spec{viewer, &groups, full, full ? nullptr : &matching};
    std::string json;
    ForEachContact(dir, spec, [&](const DirectoryUser& u, bool self, bool avatarFits) -> size_t {
        Proto::Member m = ToContact(u, online.count(u.id) > 0, self);
        if (avatarFits) {
            ApplyAvatarDelta(m, u.avatar, avatarDigests_->Digest(u.id, u.avatar), heldAvatars);
        } else {
            ApplyAvatarHashOnly(m, avatarDigests_->Digest(u.id, u.avatar), heldAvatars);
        }
        json.clear();
        m.SerializeTo(json);
        frames.Add(json);
        return m.avatar.size();
    });
    WriteFrames(session, frames);
}

void Directory::RefreshDirectoryViews(bool withGroups) {
    ContactDirectory dir;
    if (!LoadDirectory(dir, "RefreshContactLists")) return;
    const DirectorySettings settings = hooks_.Settings();
    const std::unordered_set<int64_t> online = OnlineUsers(clients_);
    // What every viewer but the user himself is sent of a user is the same: written once.
    std::vector<std::string> withAvatar(dir.Users().size());
    std::vector<std::string> withoutAvatar(dir.Users().size());
    std::unordered_map<int64_t, size_t> index;
    for (size_t i = 0; i < dir.Users().size(); ++i) index.emplace(dir.Users()[i].id, i);
    const Proto::AvatarHashes none;

    for (const Session& s : clients_.GetCommandSessions()) {
        const Client entry = clients_.GetClient(s);
        if (entry.id == -1) continue;
        std::vector<Proto::Group> groups = entry.groups;
        if (withGroups) {
            groups = dir.UserGroups(entry.id);
            clients_.Update(entry.id, entry.login, entry.name, groups, entry.number,
                            entry.time_limit);
            SendGroupList(s, dir.Tree());
        }
        ContactListFrames frames(settings.usersSortType ? 2 : 1, settings.showNumberOnContactList);
        ListSpec spec{entry.id, &groups, true, nullptr};
        ForEachContact(dir, spec, [&](const DirectoryUser& u, bool self, bool avatarFits) {
            const bool avatar = avatarFits && !u.avatar.empty();
            std::string& cached = (avatar ? withAvatar : withoutAvatar)[index[u.id]];
            if (self || cached.empty()) {
                Proto::Member m = ToContact(u, online.count(u.id) > 0, self);
                if (avatar)
                    ApplyAvatarDelta(m, u.avatar, avatarDigests_->Digest(u.id, u.avatar), none);
                else
                    ApplyAvatarHashOnly(m, avatarDigests_->Digest(u.id, u.avatar), none);
                std::string json = m.Serialize();
                if (self) {
                    frames.Add(json);
                    return avatar ? u.avatar.size() : 0;
                }
                cached = std::move(json);
            }
            frames.Add(cached);
            return avatar ? u.avatar.size() : size_t{0};
        });
        WriteFrames(s, frames);
    }
}

void Directory::RefreshContactLists() { RefreshDirectoryViews(true); }

void Directory::SendContact(int64_t userId, const std::vector<Proto::Group>& groups, bool online,
                            std::string_view login, std::string_view name, std::string_view number,
                            const ContactDirectory* read) {
    // Who may receive the record is decided on the directory as it is after the change.
    ContactDirectory own;
    const ContactDirectory* dir = read;
    if (dir == nullptr && LoadDirectory(own, "SendContact")) dir = &own;

    db::connection conn(db::dbms::sqlite, mainDbPath_);
    Proto::Member m;
    m.id = userId;
    m.state = online ? Proto::MemberState::Online : Proto::MemberState::Offline;
    m.login = std::string(login);
    m.name = std::string(name);
    m.number = std::string(number);
    m.groups = groups;
    uint32_t grants = 0;
    std::string avatar;
    db::query q(conn);
    q.prepare(
        "select avatar, position, phone, email, bio, birth_date, gender, digital_footprint, "
        "grants, last_seen from clients where id = ?");
    q.set(0, userId);
    if (q.step()) {
        avatar = Common::HTML::Unscreen(q.get_string(0));
        m.position = Common::HTML::Unscreen(q.get_string(1));
        m.phone = Common::HTML::Unscreen(q.get_string(2));
        m.email = Common::HTML::Unscreen(q.get_string(3));
        m.bio = Common::HTML::Unscreen(q.get_string(4));
        m.birth_date = Common::HTML::Unscreen(q.get_string(5));
        m.gender = Common::HTML::Unscreen(q.get_string(6));
        m.digital_footprint = q.get_string(7);
        grants = static_cast<uint32_t>(q.get_int64(8));
        m.last_seen = q.get_int64(9);
    }
    db::result r = q.finish();
    ApplyAvatarDelta(m, avatar, avatarDigests_->Digest(userId, avatar), {});
    m.avatar_set = true;

    // The personal contact lists holding the user: their owners see that group in his record.
    std::unordered_map<int64_t, Proto::Group> privateByOwner;
    q.prepare(
        "select g.id, g.parent_id, g.tag, g.name, g.owner_id from client_groups cg join groups "
        "g on g.id = cg.group_id where cg.client_id = ? and g.grants = 2 and cg.deleted is null");
    q.set(0, userId);
    while (q.step()) {
        privateByOwner.emplace(
            q.get_int64(4),
            Proto::Group(q.get_int64(0), q.get_int64(1), q.get_string(2), q.get_string(3),
                         q.get_int64(4), "", kGroupPrivate, 0, false));
    }
    if (db::result pr = q.finish(); r) r = std::move(pr);
    if (!r) {
        error_->error("SendContact :: Contact could not be read (id: {0:d}): {1}", userId,
                      r.message());
    }

    const DirectorySettings settings = hooks_.Settings();
    const auto sort = settings.usersSortType ? SortType::ByNumber : SortType::ByName;
    for (const Session& s : clients_.GetCommandSessions()) {
        const Client entry = clients_.GetClient(s);
        const int64_t viewer = entry.id;
        if (viewer == -1) continue;
        // The profile goes only where the contact list would show the user; without the
        // directory only to the user himself.
        if (viewer != userId && (dir == nullptr || !dir->VisibilityFor(entry.groups).Sees(userId)))
            continue;
        Proto::Member copy = m;
        if (const auto it = privateByOwner.find(viewer); it != privateByOwner.end()) {
            bool present = false;
            for (const auto& g : copy.groups) present = present || g.id == it->second.id;
            if (!present) copy.groups.push_back(it->second);
        }
        copy.grants = viewer == userId ? grants : 0;
        s->write(Proto::CONTACT_LIST::Command(sort, settings.showNumberOnContactList, {copy})
                     .Serialize());
    }
}

void Directory::UpdateContacts(const Session& session, const Proto::CONTACTS_UPDATE::Command& cmd) {
    if (!session) return;
    const int64_t requester = clients_.GetId(session);
    // Refused before the logon by the front end, with a line of its own; logged off since here.
    if (requester == 0) return;
    if (cmd.client_id < 1) {
        error_->warn("Directory::UpdateContacts() :: cmd.client_id < 1, userId: {0}", requester);
        return;
    }
    using Action = Proto::CONTACTS_UPDATE::Action;
    if (cmd.action != Action::Add && cmd.action != Action::Remove) return;

    ContactDirectory dir;
    if (!LoadDirectory(dir, "UpdateContacts")) return;
    const int64_t privateGroup = dir.Tree().PrivateGroupId(requester);
    if (privateGroup == -1) {
        error_->warn("UpdateContacts :: No personal contact list (id: {0:d})", requester);
        return;
    }
    // The same rule as the search: a restricted user reaches only users of his subtree.
    const std::vector<Proto::Group> groups = clients_.GetGroups(session);
    const DirectoryUser* contact = dir.FindUser(cmd.client_id);
    const bool visible = contact && dir.VisibilityFor(groups).Sees(cmd.client_id);

    db::connection conn(db::dbms::sqlite, mainDbPath_);
    db::transaction tr(conn);
    db::result r = tr.start();
    const DirectorySettings settings = hooks_.Settings();
    const auto sort = settings.usersSortType ? SortType::ByNumber : SortType::ByName;
    if (cmd.action == Action::Add) {
        if (!visible || contact->deleted) {
            error_->warn(
                "UpdateContacts :: Contact not visible to the requester (id: {0:d}, "
                "contact: {1:d})",
                requester, cmd.client_id);
            return;
        }
        const auto count = db::scalar<int64_t>(
            conn, "select count(id) from client_groups where client_id = ? and group_id = ?",
            cmd.client_id, privateGroup);
        if (r) r = count.status();
        if (r && count.has_value() && *count > 0) return;  // already a contact
        if (r) {
            r = db::exec(conn, "insert into client_groups (client_id, group_id) values (?, ?)",
                         cmd.client_id, privateGroup);
        }
        if (r) r = tr.commit();
        if (!r) {
            error_->error(
                "UpdateContacts :: Contact was not added (id: {0:d}, contact: {1:d}): "
                "{2}",
                requester, cmd.client_id, r.message());
            return;
        }
        for (const Session& s : clients_.GetCommandSessions(requester)) {
            SendContactList(s, {});
        }
        return;
    }

    if (r) {
        r = db::exec(conn, "delete from client_groups where client_id = ? and group_id = ?",
                     cmd.client_id, privateGroup);
    }
    if (r) r = tr.commit();
    if (!r) {
        error_->error("UpdateContacts :: Contact was not removed (id: {0:d}, contact: {1:d}): {2}",
                      requester, cmd.client_id, r.message());
        return;
    }
    Proto::Member m(cmd.client_id, true);
    if (visible) {
        db::query q(conn);
        q.prepare("select group_id from client_groups where client_id = ? and deleted is null");
        q.set(0, cmd.client_id);
        while (q.step()) m.groups.emplace_back(q.get_int64(0));
        (void)q.finish();  // a failed read sends the contact as removed, which is what was done
        if (!m.groups.empty()) {
            const Client c = users_.GetClient(cmd.client_id);
            m.deleted = false;
            m.login = c.login;
            m.name = c.name;
            m.number = std::to_string(c.number);
            m.state = clients_.IsOnline(cmd.client_id) ? Proto::MemberState::Online
                                                       : Proto::MemberState::Offline;
        }
    }
    const std::string frame =
        Proto::CONTACT_LIST::Command(sort, settings.showNumberOnContactList, {m}).Serialize();
    for (const Session& s : clients_.GetCommandSessions(requester)) s->write(std::string(frame));
}

}  // namespace Processor
