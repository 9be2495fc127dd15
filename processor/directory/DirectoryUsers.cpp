// User accounts: create, edit, delete, the directory settings and the text import. Each writes
// the database in one immediate transaction first (ids from last_insert_rowid, every statement
// checked), then the registries, then tells the clients concerned.
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <optional>

#include "auth/AccessTokens.h"
#include "auth/PasswordHash.h"
#include "common/HTMLSymbolsScreener.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/core/TokenFloors.h"
#include "processor/directory/Directory.h"
#include "processor/directory/DirectoryHooks.h"
#include "processor/directory/GroupTree.h"
#include "processor/directory/UserEdit.h"
#include "processor/media/Media.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/FieldRules.h"
#include "processor/registry/UserGrant.h"
#include "processor/registry/UserList.h"
#include "proto/CmdContactList.h"
#include "proto/CmdUpdateGrants.h"

namespace Processor {

namespace {

// Whole seconds since the Unix epoch, as creation_time and revoked_at are written.
int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A flag of -1 leaves the bit as it is, 0 clears it and every other value sets it. With word 5 and
// bit 1, flag 0 gives 4 and flag 1 gives 5; the other bits are not touched.
uint32_t ApplyFlag(uint32_t word, int flag, uint32_t bit) {
    if (flag == -1) return word;
    return flag == 0 ? (word & ~bit) : (word | bit);
}

std::optional<std::string> NonEmpty(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

// Appends, in a transaction already started, the given groups that exist and are live as
// memberships of the user; their records go to `stored`.
db::result AddMemberships(db::connection& conn, int64_t userId,
                          const std::vector<Proto::Group>& groups, const GroupTree& tree,
                          std::vector<Proto::Group>& stored) {
    for (const Proto::Group& g : groups) {
        const GroupTree::Row* row = tree.Find(g.id);
        // Unknown and deleted groups are passed over without an error, so `stored` can end up
        // shorter than `groups`: it gets just what was written.
        if (!row || row->deleted) continue;
        if (db::result r =
                db::exec(conn, "insert into client_groups (client_id, group_id) values (?, ?)",
                         userId, g.id);
            !r) {
            return r;
        }
        stored.push_back(GroupTree::ToGroup(*row, 0));
    }
    return {};
}

// What an edit reads of the user's row.
struct StoredUser {
    std::string name;
    std::string login;
    int32_t number = 0;
    uint32_t grants = 0;
    int64_t limit = 0;
};

// A missing or deleted user is no error: the result is good and `out` stays empty, so callers test
// both. The reset matters to ApplyUserEdit, which reads into the same object twice and must not
// keep the first reading when the row is gone by the second.
db::result ReadStoredUser(db::connection& conn, int64_t id, std::optional<StoredUser>& out) {
    out.reset();
    db::query q(conn);
    q.prepare(
        "select name, login, number, grants, time_limit from clients where id = ? and deleted "
        "is null");
    q.set(0, id);
    if (q.step()) {
        // Unescaping here keeps a name that an edit leaves alone from being escaped twice when it
        // is written back. The grants are read as 64 bits because a word with its top bit set,
        // 2147483648 and up, does not fit an int32_t.
        out = StoredUser{Common::HTML::Unscreen(q.get_string(0)),
                         Common::HTML::Unscreen(q.get_string(1)), q.get_int32(2),
                         static_cast<uint32_t>(q.get_int64(3)), q.get_int64(4)};
    }
    return q.finish();
}

// Inside the write transaction that takes the owner bit from a user who held it (or deletes
// him): refuses when no live owner would be left. Run under the write lock, the count sees
// every committed change, so two such changes at once never both pass.
db::result KeepAnOwner(db::connection& conn, bool wasOwner, bool staysOwner, bool& refused) {
    refused = false;
    // A user who was no owner, or who stays one, cannot lower the number of owners, so nothing is
    // counted for him.
    if (!wasOwner || staysOwner) return {};
    // The row must be updated or marked deleted before this runs, so that the count leaves the
    // user out: of two owners one may step down (1 is left), a sole owner may not (0 are left).
    const auto owners = db::scalar<int64_t>(
        conn, "select count(*) from clients where deleted is null and (grants & ?) != 0",
        static_cast<int64_t>(kGrantPlatformOwner));
    if (!owners) return owners.status();
    refused = *owners == 0;
    return {};
}

// Right only straight after the insert it belongs to: the next insert on this connection replaces
// the row id. On failure `id` keeps its value.
db::result InsertedId(db::connection& conn, int64_t& id) {
    const auto rowid = db::scalar<int64_t>(conn, "select last_insert_rowid()");
    if (rowid.has_value()) id = *rowid;
    return rowid.status();
}

// Writes the given profile texts (and the external id when given) of one user.
db::result WriteProfile(db::connection& conn, int64_t id, const std::optional<std::string>& guid,
                        const UserProfile& p) {
    // The columns a change may write, with whether the stored text is escaped.
    struct Column {
        const char* name;
        const std::optional<std::string>* value;
        bool escaped;
    };
    // Holds pointers to the caller's texts, so an avatar is not copied to build the table. The
    // column names become part of the SQL text below and must come from this table alone; the
    // texts are bound as values.
    const Column kColumns[] = {
        {"guid", &guid, false},
        {"avatar", &p.avatar, true},
        {"position", &p.position, true},
        {"phone", &p.phone, true},
        {"email", &p.email, true},
        {"bio", &p.bio, true},
        {"birth_date", &p.birth_date, true},
        {"gender", &p.gender, true},
        {"digital_footprint", &p.digital_footprint, false},
    };
    for (const Column& c : kColumns) {
        // No value leaves the column as it is; an empty text is a value and overwrites what is
        // stored.
        if (!c.value->has_value()) continue;
        const std::string text = c.escaped ? Common::HTML::Screen(**c.value) : **c.value;
        if (db::result r = db::exec(
                conn, std::string("update clients set ") + c.name + " = ? where id = ?", text, id);
            !r) {
            return r;
        }
    }
    return {};
}

}  // namespace

// Turns the three switches into a grants word and leaves the rest to StoreNewUser. Returns the new
// id, or 0 when the user was refused or not stored.
long Directory::CreateUser(const std::vector<Proto::Group>& groups, std::string_view displayName,
                           std::string_view login, std::string_view password, int number,
                           unsigned long timeLimit, bool mayCreateConferences, bool udpDenied,
                           bool consolidatorTransport, std::string_view guid) {
    // Owner rights are never given here, not even to the first user: only the owner set-up and
    // an owner give them.
    const uint32_t grants = (mayCreateConferences ? kGrantConferencesCreate : 0) |
                            (udpDenied ? kGrantTransportUdpDeny : 0) |
                            (consolidatorTransport ? kGrantTransportConsolidator : 0);
    return StoreNewUser(groups, displayName, login, password, number, timeLimit, grants, guid,
                        UserProfile{});
}

// Passes the grants word on as it comes, the owner bit included, so the caller answers for who may
// give it. No external id is stored.
long Directory::CreateUserWithProfile(const std::vector<Proto::Group>& groups,
                                      std::string_view displayName, std::string_view login,
                                      std::string_view password, int number,
                                      unsigned long timeLimit, uint32_t grants,
                                      const UserProfile& profile) {
    return StoreNewUser(groups, displayName, login, password, number, timeLimit, grants, "",
                        profile);
}

// Call it inside a started write transaction, so that two creations at once cannot get the same
// number. Rows of deleted users count too: their numbers are not given again. With 1, 2 and 5 in
// use the answer is 6. Once the largest is taken as well, 0, 1, 2, 5 and the largest are searched
// for the first gap: 2 is followed by 5, so the answer is 3. The added 0 lets a free 1 be found.
db::result Directory::NextUserNumber(db::connection& conn, int32_t& number) {
    // The number after the highest; once the highest is the largest a user may hold, the lowest
    // free one (numbers are rarely given that high, so the search is rare too).
    const auto next = db::scalar<std::optional<int64_t>>(
        conn,
        "select case when top < ?1 then top + 1 else (select min(number + 1) from (select "
        "number, lead(number) over (order by number) as above from (select 0 as number union "
        "all select number from clients where number between 1 and ?1)) where number < ?1 and "
        "(above is null or above > number + 1)) end from (select max(coalesce(max(number), 0), "
        "0) as top from clients)",
        FieldRules::kMaxUserNumber);
    if (!next) return next.status();
    // With all numbers from 1 to the largest taken, the query succeeds but its one row holds null.
    // That is turned into a failure here, so the caller stores nothing.
    if (!next.has_value() || !(*next).has_value()) return db::result(1, "no free user number");
    number = static_cast<int32_t>(**next);
    return {};
}

// Writes the client row, the profile, the memberships and the personal contact list in one
// transaction; the registry and the notice to clients follow the commit. A failure at any step
// leaves no trace of the user and gives 0.
long Directory::StoreNewUser(const std::vector<Proto::Group>& groups, std::string_view displayName,
                             std::string_view login, std::string_view password, int number,
                             unsigned long timeLimit, uint32_t grants, std::string_view guid,
                             const UserProfile& profile) {
    // Every path that makes a user has checked its texts already and answers the refusal its
    // own way; this one keeps a path that forgot from storing what no path may.
    const auto given = [](const std::optional<std::string>& text) {
        return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    if (std::string why = FieldRules::UserRefusal(
            {displayName, login, given(profile.position), given(profile.phone),
             given(profile.email), given(profile.bio), given(profile.birth_date),
             given(profile.gender), given(profile.digital_footprint), guid});
        !why.empty()) {
        error_->warn("CreateUser :: User was not stored ({0})", why);
        return 0;
    }
    if (std::string why = FieldRules::NumberRefusal(number); !why.empty()) {
        error_->warn("CreateUser :: User was not stored ({0})", why);
        return 0;
    }
    std::string hash;
    // An empty password is not hashed and is stored empty. Hashing comes before the transaction so
    // that the write lock is not held meanwhile.
    if (!password.empty() && (hash = Auth::HashPassword(password)).empty()) {
        error_->error("CreateUser :: Password could not be hashed (login: {0})", login);
        return 0;
    }
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    GroupTree tree;
    db::result r = conn.status();
    if (r) r = tree.Load(conn);
    int64_t id = 0;
    int64_t privateId = 0;
    int32_t num = number;
    std::vector<Proto::Group> stored;
    {
        db::transaction tr(conn);
        if (r) r = tr.start();
        if (r && num <= 0) r = NextUserNumber(conn, num);
        if (r) {
            r = db::exec(conn,
                         "insert into clients (name, login, password, type, number, time_limit, "
                         "grants, creation_time, guid) values (?, ?, ?, 1, ?, ?, ?, ?, ?)",
                         Common::HTML::Screen(displayName), Common::HTML::Screen(login), hash, num,
                         static_cast<int64_t>(timeLimit), grants, Now(), NonEmpty(guid));
        }
        // Read at once: the memberships and the personal list below insert rows too and would
        // change the last row id.
        if (r) r = InsertedId(conn, id);
        if (r) r = WriteProfile(conn, id, std::nullopt, profile);
        if (r) r = AddMemberships(conn, id, groups, tree, stored);
        if (r) {
            // The user's personal contact list, a group he owns. Grants 2 marks it, and
            // ApplyUserEdit spares such groups when it replaces memberships.
            r = db::exec(conn,
                         "insert into groups (parent_id, tag, name, grants, owner_id) values (0, "
                         "?, ?, 2, ?)",
                         login, displayName, id);
        }
        if (r) r = InsertedId(conn, privateId);
        if (r) {
            r = db::exec(conn, "insert into client_groups (client_id, group_id) values (?, ?)", id,
                         privateId);
        }
        if (r) r = tr.commit();
    }
    if (!r) {
        error_->error("CreateUser :: User was not stored (login: {0}): {1}", login, r.message());
        return 0;
    }
    stored.emplace_back(privateId, 0, login, displayName, id, "", kGroupPrivate, 0, false);
    users_.AddUser(id, Proto::MemberType::User, num, login, "", displayName, stored, grants,
                   timeLimit);
    system_->info("CreateUser :: User created (id: {0:d}, login: {1})", id, login);
    SendContact(id, stored, false, login, displayName, std::to_string(num));
    return static_cast<long>(id);
}

// Packs the flat arguments into a UserEdit. These mean "keep what is stored": an empty name, login
// or password, a number of 0 or less, -1 for the time limit or a switch, a negative grants word,
// and a profile text whose has flag is false.
EditResult Directory::EditUser(
    long userId, const std::vector<Proto::Group>& groups, std::string_view name,
    std::string_view login, std::string_view password, int number, long timeLimit,
    int allowCreateConference, int useOnlyTcp, int useConsolidator, std::string_view guid,
    std::string_view avatar, std::string_view position, std::string_view phone,
    std::string_view email, std::string_view bio, std::string_view birthDate,
    std::string_view gender, std::string_view digitalFootprint, bool hasAvatar, bool hasPosition,
    bool hasPhone, bool hasEmail, bool hasBio, bool hasBirthDate, bool hasGender,
    bool hasDigitalFootprint, long grants, bool replaceGroups) {
    UserEdit e;
    e.id = userId;
    // An empty list alone does not tell what is wanted: with replaceGroups it takes the user out
    // of all but personal lists, without it the memberships stay as they are.
    if (replaceGroups || !groups.empty()) e.groups = groups;
    e.name = std::string(name);
    e.login = std::string(login);
    e.password = std::string(password);
    e.number = number;
    e.time_limit = timeLimit;
    e.allow_create_conference = allowCreateConference;
    e.use_only_tcp = useOnlyTcp;
    e.use_consolidator = useConsolidator;
    // Set on every call, so the stored external id is replaced even by an empty one, unlike the
    // profile texts below.
    e.guid = std::string(guid);
    auto given = [](bool has, std::string_view text) {
        return has ? std::optional<std::string>(std::string(text)) : std::nullopt;
    };
    e.profile.avatar = given(hasAvatar, avatar);
    e.profile.position = given(hasPosition, position);
    e.profile.phone = given(hasPhone, phone);
    e.profile.email = given(hasEmail, email);
    e.profile.bio = given(hasBio, bio);
    e.profile.birth_date = given(hasBirthDate, birthDate);
    e.profile.gender = given(hasGender, gender);
    e.profile.digital_footprint = given(hasDigitalFootprint, digitalFootprint);
    e.grants = grants;
    return ApplyUserEdit(e);
}

// Self-edits and EditUser both end here. Stored is returned only after the commit and the updates
// of the registries; NotFound, Refused and Failed leave the database, the registries and the
// sessions as they were.
EditResult Directory::ApplyUserEdit(const UserEdit& e) {
    if (std::string why = FieldRules::NumberRefusal(e.number); !why.empty()) {
        error_->warn("EditUser :: User was not stored (id: {0:d}): {1}", e.id, why);
        return EditResult::Refused;
    }
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    db::result r = conn.status();
    std::optional<StoredUser> stored;
    // A first look without the write lock turns away an unknown id before the costly hashing. The
    // values it reads are not used for the edit.
    if (r) r = ReadStoredUser(conn, e.id, stored);
    if (!r || !stored) {
        error_->warn("EditUser :: No such user (id: {0:d}){1}", e.id,
                     r ? std::string() : ": " + r.message());
        return r ? EditResult::NotFound : EditResult::Failed;
    }
    std::string hash;
    if (!e.password.empty() && (hash = Auth::HashPassword(e.password)).empty()) {
        error_->error("EditUser :: Password could not be hashed (id: {0:d})", e.id);
        return EditResult::Failed;
    }

    GroupTree tree;
    if (r) r = tree.Load(conn);
    // One time serves both the tokens ended inside the transaction and the floor raised after the
    // commit, so the two agree.
    const int64_t changedAt = Auth::NowSeconds();
    std::vector<Proto::Group> groups;
    std::string name, login;
    int32_t number = 0;
    int64_t limit = 0;
    uint32_t storedGrants = 0, grants = 0;
    bool lastOwner = false;
    {
        db::transaction tr(conn);
        if (r) r = tr.start();
        // The row again under the write lock: what this edit keeps is what is stored now, so a
        // change committed meanwhile (the grants an administrator took) is never written back.
        if (r) r = ReadStoredUser(conn, e.id, stored);
        if (r && !stored) {
            error_->warn("EditUser :: No such user (id: {0:d})", e.id);
            return EditResult::NotFound;
        }
        if (r) {
            storedGrants = stored->grants;
            name = e.name.empty() ? stored->name : e.name;
            login = e.login.empty() ? stored->login : e.login;
            number = e.number <= 0 ? stored->number : e.number;  // 0 and -1 give none
            limit = e.time_limit == -1 ? stored->limit : e.time_limit;
            grants = ApplyFlag(storedGrants, e.allow_create_conference, kGrantConferencesCreate);
            grants = ApplyFlag(grants, e.use_only_tcp, kGrantTransportUdpDeny);
            grants = ApplyFlag(grants, e.use_consolidator, kGrantTransportConsolidator);
            // A whole grants word wins over the three switches applied above; a negative one means
            // none was given.
            if (e.grants >= 0) grants = static_cast<uint32_t>(e.grants);
        }
        if (r) {
            r = db::exec(conn,
                         "update clients set name = ?, login = ?, number = ?, time_limit = ?, "
                         "grants = ? where id = ?",
                         Common::HTML::Screen(name), Common::HTML::Screen(login), number, limit,
                         grants, e.id);
        }
        // The end of the earlier tokens is committed with the password, so that neither can be
        // stored without the other.
        if (r && !hash.empty()) {
            r = db::exec(conn, "update clients set password = ? where id = ?", hash, e.id);
            if (r) r = TokenFloors::EndIssuedTokens(conn, e.id, changedAt);
        }
        if (r) {
            r = KeepAnOwner(conn, (storedGrants & kGrantPlatformOwner) != 0,
                            (grants & kGrantPlatformOwner) != 0, lastOwner);
        }
        if (lastOwner) {
            system_->warn("EditUser :: The last owner keeps the owner rights (id: {0:d})", e.id);
            return EditResult::Refused;  // rolled back
        }
        if (r) r = WriteProfile(conn, e.id, e.guid, e.profile);
        if (r && e.groups) {
            // Personal contact lists (his own and those he is a contact in) stay.
            r = db::exec(conn,
                         "delete from client_groups where client_id = ? and group_id not in "
                         "(select id from groups where grants = 2)",
                         e.id);
            std::vector<Proto::Group> added;
            if (r) r = AddMemberships(conn, e.id, *e.groups, tree, added);
        }
        if (r) r = tr.commit();
        // Read back rather than put together here: the personal lists that stayed are not in
        // e.groups, and an edit without groups has no list at all.
        if (r) groups = LoadUserGroups(conn, e.id);
    }
    if (!r) {
        error_->error("EditUser :: User was not stored (id: {0:d}): {1}", e.id, r.message());
        return EditResult::Failed;
    }
    // Waits for the commit, so that a change that failed costs nobody a session. `keep` is the
    // session a self-edit came in on, which goes on.
    if (!hash.empty()) EndOtherSessions(e.id, changedAt, e.keep);

    clients_.Update(e.id, login, name, groups, number, static_cast<uint64_t>(limit));
    clients_.SetGrants(e.id, grants);
    users_.UpdateUser(e.id, Proto::MemberType::User, number, login, "", name, groups, grants,
                      static_cast<uint64_t>(limit));
    // Exclusive or leaves the bits that differ: stored 4 and new 6 give 2. Media addresses are
    // asked for again only when the UDP denial itself changed.
    const bool udpChanged = ((storedGrants ^ grants) & kGrantTransportUdpDeny) != 0;
    for (const Session& s : clients_.GetCommandSessions(e.id)) {
        SendGroupList(s, tree);
        SendContactList(s, {});
        s->write(Proto::UPDATE_GRANTS::Command(hooks_.ClientGrantsOf(grants)).Serialize());
        if (udpChanged) media_.RequestMediaAddresses(s);
    }
    SendContact(e.id, groups, clients_.IsOnline(e.id), login, name, std::to_string(number));
    return EditResult::Stored;
}

// Call it once the new password is committed: a client cut off earlier could log on again while
// the old password still holds.
void Directory::EndOtherSessions(int64_t userId, int64_t changedAt, const Session& keep) {
    // The floor first: a logon registered after this scan began finds it raised (see the
    // logon's check of its credential), one registered before is found by the scan.
    TokenFloors::Raise(userId, changedAt);
    const size_t closed = EndSessions(userId, keep);
    system_->info(
        "EndOtherSessions :: New password: earlier tokens ended, {0} sessions closed "
        "(id: {1:d})",
        closed, userId);
}

size_t Directory::EndSessions(int64_t userId, const Session& keep) {
    size_t ended = 0;
    for (const Session& s : clients_.GetSessions(userId)) {
        // A session logged on with the keeper's token is not the keeper's: only the keeper's
        // own connection and the channels opened under it go on.
        if (s == keep || clients_.IsChannelOf(s, keep)) continue;
        // A session ender, when one is set, takes over the closing; otherwise the connection is
        // closed directly. Both count as ended.
        if (sessionEnder_) {
            sessionEnder_(s);
        } else {
            s->close();
        }
        ++ended;
    }
    return ended;
}

// The client row is marked deleted rather than removed: look-ups with "deleted is null" pass it
// by, while its number stays taken for NextUserNumber. The registry, the conferences and the
// clients are told only after the commit, so a refused or failed deletion changes nothing they
// see.
void Directory::DeleteUser(long userId) {
    const int64_t id = userId;
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    db::result r = conn.status();
    {
        db::transaction tr(conn);
        if (r) r = tr.start();
        std::optional<StoredUser> stored;
        if (r) r = ReadStoredUser(conn, id, stored);
        constexpr std::string_view kSteps[] = {
            "delete from conference_clients where client_id = ?",
            "delete from conference_invite_opt_outs where client_id = ?",
            "delete from client_groups where client_id = ?",
            // Nothing is pushed to a user who is gone: his devices' subscriptions go with him.
            "delete from push_subscriptions where client_id = ?",
            "update clients set deleted = 1 where id = ?",
        };
        for (std::string_view sql : kSteps) {
            if (r) r = db::exec(conn, sql, id);
        }
        // His refresh tokens end with him; his access tokens stop with his directory entry.
        if (r) {
            r = db::exec(conn,
                         "update refresh_tokens set revoked_at = ? where client_id = ? and "
                         "revoked_at is null",
                         Now(), id);
        }
        bool lastOwner = false;
        if (r) {
            // By now the row is marked deleted, so the count leaves it out. An empty `stored`, for
            // an id with no live row, counts as no owner and skips the check.
            r = KeepAnOwner(conn, stored && (stored->grants & kGrantPlatformOwner) != 0, false,
                            lastOwner);
        }
        if (lastOwner) {
            system_->warn("DeleteUser :: The last owner is kept (id: {0:d})", id);
            return;  // rolled back
        }
        if (r) r = tr.commit();
    }
    if (!r) {
        error_->error("DeleteUser :: User was not deleted (id: {0:d}): {1}", id, r.message());
        return;
    }
    // The directory entry goes before the sessions are ended, so a client that comes back as soon
    // as it is cut off no longer has one.
    users_.DeleteUser(id);
    conferences_.DeleteMember(id);
    // Serialized once for all sessions; each write is handed a copy of its own, as the text is
    // needed again for the next one.
    const std::string notice = Proto::CONTACT_LIST::Command({Proto::Member(id, true)}).Serialize();
    for (const Session& s : clients_.GetCommandSessions()) s->write(std::string(notice));
    // His sessions end at once, stale ones included: none is left stale for a reconnect.
    const size_t ended = EndSessions(id, nullptr);
    system_->info("DeleteUser :: User deleted (id: {0:d}, sessions ended: {1})", id, ended);
}

// Changes one setting by its short name: first the database, then the core through the hooks, then
// the clients' views where the setting affects them. An unknown name is ignored without a log
// line.
void Directory::ChangeUserSetting(std::string_view key, std::string_view value) {
    struct Setting {
        std::string_view shortName;
        std::string_view key;
        DirectorySetting flag;
        bool resendsLists;
    };
    // The last column tells whether contact lists look different after the change: their order and
    // the numbers shown do, the permission to register does not, so it needs no resend.
    static constexpr Setting kSettings[] = {
        {"ust", "users_sort_type", DirectorySetting::UsersSortType, true},
        {"aroc", "allow_register_on_client", DirectorySetting::AllowRegisterOnClient, false},
        {"snocl", "show_number_on_contact_list", DirectorySetting::ShowNumberOnContactList, true},
    };
    const Setting* setting = nullptr;
    for (const Setting& s : kSettings) {
        if (s.shortName == key) setting = &s;
    }
    if (!setting) return;
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    db::result r = conn.status();
    {
        db::transaction tr(conn);
        if (r) r = tr.start();
        if (r)
            r = db::exec(conn, "update enterprise set value = ? where key = ?", value,
                         setting->key);
        if (r) r = tr.commit();
    }
    if (!r) {
        error_->error("ChangeUserSetting :: {0} was not stored: {1}", setting->key, r.message());
        return;
    }
    // The value is stored as given but counts as on only when it is exactly "1"; "true" turns the
    // setting off. Coming after the commit, this keeps the core from holding a setting that was
    // not stored.
    hooks_.SetSetting(setting->flag, value == "1");
    if (setting->resendsLists) RefreshDirectoryViews(false);
}

}  // namespace Processor
