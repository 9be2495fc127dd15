/*
 * Brings the main SQLite database up to the latest known version by climbing a ladder of steps.
 * Run reads the stored version, lays down the base tables when the file is empty, and then passes
 * once over the ladder. A step whose starting version equals the current one runs its statements
 * and then its data function through a Runner, inside a transaction that also stores the new
 * version, so a database holds a step entirely or not at all. The Runner carries the failure text
 * back to Run, which rolls back, logs and stops.
 */
#include "processor/core/MainDbMigration.h"

#include <spdlog/spdlog.h>

#include <set>
#include <utility>
#include <vector>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/core/GroupQueries.h"
#include "processor/registry/GroupGrant.h"

namespace Processor {
namespace {

// Runs statements on one connection and keeps the first failure's text.
class Runner {
public:
    // Borrows the connection, which must outlive it. Run makes a new Runner per step, so the error
    // and the tolerated messages belong to that step alone.
    explicit Runner(db::connection& conn) : conn_(conn) {}

    // Runs sql to completion. A failure other than a tolerated one is kept and gives false.
    bool Exec(std::string_view sql, bool tolerate = false) {
        const db::result r = db::exec(conn_, sql);
        if (r) return true;
        // An object that is already there does not stop the step. Its message is kept, and Run
        // logs it once the step has committed.
        if (tolerate && r.already_exists()) {
            tolerated.push_back(r.message());
            return true;
        }
        return Fail(sql, r.message());
    }

    // Checks the run of a query (stepped to its end, or stopped early) and ends it.
    bool Done(db::query& q, std::string_view sql) {
        // Ending the run frees the query to be bound or prepared again, which the data steps rely
        // on when they loop over rows with one query.
        const db::result r = q.finish();
        return r || Fail(sql, r.message());
    }

    // Gives false so that callers can return it directly. It overwrites the earlier text, so the
    // first failure is the one reported only because callers stop at once.
    bool Fail(std::string_view sql, std::string message) {
        statement = sql;
        error = std::move(message);
        return false;
    }

    // Open to the data steps, which make their own queries on it and so work inside the step's
    // transaction.
    db::connection& conn_;
    // The SQL that failed, or a label such as "BEGIN", "COMMIT" or "base group" where there is no
    // single statement to show.
    std::string statement;
    std::string error;
    std::vector<std::string> tolerated;
};

using DataStep = bool (*)(Runner&);

// One rung of the ladder. With neither statements nor a data function, a step merely moves the
// version on, as the one to 3.0.260715 does. The texts are views, so they must point to literals
// or constants that live as long as the program.
struct Step {
    std::string_view from;
    std::string_view altFrom;  // a second name of the starting version, or empty
    std::string_view to;
    // Run in this order, so a statement may build on the table or column that an earlier one made.
    std::vector<std::string_view> statements;
    DataStep data = nullptr;  // runs after the statements
};

// Members get ranks 1, 2, 3 ... per conference, in the order the database returns them.
bool RankNumbering(Runner& r) {
    constexpr std::string_view kConfs = "select distinct(conference_id) from conference_clients";
    constexpr std::string_view kMembers =
        "select client_id from conference_clients where conference_id = ?";
    constexpr std::string_view kUpdate =
        "update conference_clients set rank = ? where conference_id = ? and client_id = ?";
    // The ids are collected before anything is written: the updates go to the table being read,
    // and SQLite leaves it undefined whether an open select sees such changes.
    std::vector<int64_t> conferences;
    db::query q(r.conn_);
    q.prepare(kConfs);
    while (q.step()) conferences.push_back(q.get_int64(0));
    if (!r.Done(q, kConfs)) return false;
    for (int64_t conference : conferences) {
        std::vector<int64_t> members;
        // Preparing again replaces the statement in q, so the update prepared for the previous
        // conference is gone by now.
        q.prepare(kMembers);
        q.set(0, conference);
        while (q.step()) members.push_back(q.get_int64(0));
        if (!r.Done(q, kMembers)) return false;
        q.prepare(kUpdate);
        for (size_t i = 0; i < members.size(); ++i) {
            // The index starts at 0 and ranks at 1: members 7, 3 and 9 get ranks 1, 2 and 3. The
            // count starts anew for the next conference, so a user can have a different rank in
            // each.
            q.set(0, static_cast<int>(i + 1));
            q.set(1, conference);
            q.set(2, members[i]);
            // An update returns no row, so the result of step() says nothing here; Done below
            // finds out whether it worked.
            q.step();
            if (!r.Done(q, kUpdate)) return false;
        }
    }
    return true;
}

// Every live user becomes a member of the base group (0 when there is none).
bool BaseGroupMemberships(Runner& r) {
    // The deleted column comes with the step to 1.4.200302, so this function can only serve later
    // steps.
    constexpr std::string_view kUsers = "select id from clients where deleted is null";
    constexpr std::string_view kInsert =
        "insert into client_groups (client_id, group_id) values (?, ?)";
    const db::scalar_result<int64_t> base = GetBaseGroupId(r.conn_);
    // The result tests false only when the query failed. Finding no group is a success without a
    // value, and the next line turns that into 0.
    if (!base) return r.Fail("base group", base.status().message());
    // Memberships stored with group 0 do not last: the step to 2.0.231123 deletes the rows whose
    // group_id is 0 or less.
    const int64_t baseGroup = base.has_value() ? *base : 0;
    std::vector<int64_t> users;
    db::query q(r.conn_);
    q.prepare(kUsers);
    while (q.step()) users.push_back(q.get_int64(0));
    if (!r.Done(q, kUsers)) return false;
    // The table is made by kCreateClientGroups in the same step, which works because the data
    // function runs after the statements.
    q.prepare(kInsert);
    for (int64_t user : users) {
        q.set(0, user);
        q.set(1, baseGroup);
        q.step();
        if (!r.Done(q, kInsert)) return false;
    }
    return true;
}

// Every live user gets a private group (grants 2) named after its login, tagged with its
// display name, and membership in it.
bool PrivateGroups(Runner& r) {
    constexpr std::string_view kUsers = "select id, name, login from clients where deleted is null";
    // For a table with AUTOINCREMENT, SQLite keeps the highest id used so far in sqlite_sequence,
    // with a row per table once something was inserted.
    constexpr std::string_view kSeq = "select seq from sqlite_sequence where name='groups';";
    constexpr std::string_view kGroup =
        "insert into groups (id, parent_id, tag, name, grants, owner_id) values (?, ?, ?, ?, ?, ?)";
    constexpr std::string_view kMember =
        "insert into client_groups (client_id, group_id) values (?, ?)";
    struct User {
        int64_t id;
        std::string name;
        std::string login;
    };
    std::vector<User> users;
    db::query q(r.conn_);
    q.prepare(kUsers);
    while (q.step()) users.push_back({q.get_int64(0), q.get_string(1), q.get_string(2)});
    if (!r.Done(q, kUsers)) return false;
    for (const User& user : users) {
        // Read again for each user, because the group inserted for the previous one has moved the
        // sequence on.
        q.prepare(kSeq);
        if (!q.step()) {
            // No row and a failed read both end up here; Done returns false for the failure only.
            if (!r.Done(q, kSeq)) return false;
            continue;  // no sequence row: this user gets no private group
        }
        // The id is chosen here because the membership row needs it too. With seq at 1 the first
        // user's group gets id 2; inserting that id raises seq to 2, so the next user's group gets
        // 3. It is read before q is prepared again, while the row is still there.
        const int64_t groupId = q.get_int64(0) + 1;
        q.prepare(kGroup);
        q.set(0, groupId);
        q.set(1, 0);
        q.set(2, user.name);
        q.set(3, user.login);
        // This value also keeps these groups out of GetBaseGroupId, which passes over private
        // ones.
        q.set(4, static_cast<int>(kGroupPrivate));
        q.set(5, user.id);
        q.step();
        if (!r.Done(q, kGroup)) return false;
        q.prepare(kMember);
        q.set(0, user.id);
        q.set(1, groupId);
        q.step();
        if (!r.Done(q, kMember)) return false;
    }
    return true;
}

// Keeps the first row of each (client_id, group_id) pair.
bool RemoveDuplicateMemberships(Runner& r) {
    constexpr std::string_view kRows = "select id, client_id, group_id from client_groups";
    constexpr std::string_view kDelete = "delete from client_groups where id = ?";
    std::set<std::pair<int64_t, int64_t>> seen;
    // Deleted after the read has ended, so the select never runs over a table that is changing
    // under it.
    std::vector<int64_t> duplicates;
    db::query q(r.conn_);
    q.prepare(kRows);
    while (q.step()) {
        // emplace reports false for a pair already in the set. Of the rows (1, 7, 2), (4, 7, 2)
        // and (5, 7, 3), written as id, client and group, row 4 is the one to go.
        if (!seen.emplace(q.get_int64(1), q.get_int64(2)).second) {
            duplicates.push_back(q.get_int64(0));
        }
    }
    if (!r.Done(q, kRows)) return false;
    q.prepare(kDelete);
    for (int64_t id : duplicates) {
        q.set(0, id);
        q.step();
        if (!r.Done(q, kDelete)) return false;
    }
    return true;
}

// Lifts the limit only where it still has the value that the step to 1.4.180510 stored. Another
// value, such as "1024", was set since and stays, and a missing row stays missing.
bool RaiseBitrate(Runner& r) {
    constexpr std::string_view kRead =
        "select value from enterprise where key='max_output_bitrate'";
    db::query q(r.conn_);
    q.prepare(kRead);
    const bool raise = q.step() && q.get_string(0) == "2048";
    // A failed read also leaves raise false, so Done decides whether this is a failure or simply
    // nothing to do.
    if (!raise) return r.Done(q, kRead);
    // The query still stands on its row, so it is closed before the same table is updated.
    q.close();
    return r.Exec("update enterprise set value='4096' where key='max_output_bitrate'");
}

// Adds just the columns that are missing, so a table that already has one or both of them passes
// through without an error.
bool PushSubscriptionColumns(Runner& r) {
    constexpr std::string_view kColumns = "pragma table_info(push_subscriptions)";
    bool provider = false;
    bool token = false;
    db::query q(r.conn_);
    q.prepare(kColumns);
    while (q.step()) {
        const std::string name = q.get_string(1);
        provider = provider || name == "provider";
        token = token || name == "token";
    }
    if (!r.Done(q, kColumns)) return false;
    q.close();
    // SQLite adds a "not null" column only with a default that is not null; the rows already
    // stored then read as 'webpush'. The token column below may be null and needs none.
    if (!provider && !r.Exec("alter table push_subscriptions add column provider text not null "
                             "default 'webpush'")) {
        return false;
    }
    return token || r.Exec("alter table push_subscriptions add column token text");
}

// The table as of 1.4.210321; guid and owner_id are added by the next step and do not belong here.
// There is no "if not exists", so a table already present makes the statement fail, which Exec
// tolerates and records. AUTOINCREMENT matters, since PrivateGroups takes its ids from the
// sequence row it brings.
constexpr std::string_view kCreateGroups =
    "CREATE TABLE groups (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, parent_id INTEGER NOT "
    "NULL, tag TEXT NOT NULL, name TEXT NOT NULL, password TEXT, grants INTEGER, deleted INTEGER)";
// Nothing here makes a client and group pair unique, so repeated rows are possible;
// RemoveDuplicateMemberships tells them apart by id.
constexpr std::string_view kCreateClientGroups =
    "CREATE TABLE client_groups (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, client_id "
    "INTEGER NOT NULL, group_id INTEGER NOT NULL, deleted INTEGER)";
// The key allows a client several endpoints but one row for each. The provider and token columns
// come from PushSubscriptionColumns in the following step.
constexpr std::string_view kCreatePushSubscriptions =
    "create table if not exists push_subscriptions (client_id integer not null, endpoint text "
    "not null, p256dh text, auth text, permission text, user_agent text, platform text, "
    "expiration_time integer, subscription_json text, updated_at integer not null, primary key "
    "(client_id, endpoint))";
// The unique hash brings its own index. Searches by client, expiry or revocation time do not
// profit from it, which is why the ladder adds separate indexes for them.
constexpr std::string_view kCreateRefreshTokens =
    "create table if not exists refresh_tokens (id integer not null primary key autoincrement, "
    "token_hash text not null unique, client_id integer not null, issued_at integer not null, "
    "expires_at integer not null, revoked_at integer, user_agent text, device_name text)";
// "not null" is spelled out because SQLite otherwise accepts NULL in a primary key that is not an
// integer.
constexpr std::string_view kCreateJwtRevoked =
    "create table if not exists jwt_revoked (jti text not null primary key, client_id integer, "
    "expires_at integer, revoked_at integer not null, reason text)";
// An account inserted without a value for enabled is an enabled one, and its name must differ from
// the others.
constexpr std::string_view kCreateServiceAccounts =
    "create table if not exists service_accounts (id integer not null primary key autoincrement, "
    "name text not null unique, client_id integer not null, secret_hash text, scopes text, "
    "enabled integer not null default 1, created_at integer not null, expires_at integer, "
    "last_used_at integer)";
// The three-part key holds one row per owner and target, so muting the same target again has to
// update or replace the row.
constexpr std::string_view kCreateChatMutes =
    "create table if not exists chat_mutes (owner_id integer not null,target_type text not "
    "null,target_key text not null,updated_at integer not null,primary key(owner_id, "
    "target_type, target_key))";
constexpr std::string_view kCreatePasswordResetTokens =
    "create table if not exists password_reset_tokens (token_hash text primary key, client_id "
    "integer not null, email text not null, created_at integer not null, expires_at integer not "
    "null, used_at integer)";
// The ladder indexes sender_id, purpose and created_at in that order, so counting one sender's
// rows of one purpose since a given time needs only a single range of the index.
constexpr std::string_view kCreateMailDeliveryLog =
    "create table if not exists mail_delivery_log (id integer primary key autoincrement, "
    "sender_id integer not null, recipient_hash text not null, purpose text not null, "
    "created_at integer not null)";
// The key starts with conference_id and so does not help a search by client alone; the ladder adds
// an index on client_id for that.
constexpr std::string_view kCreateInviteOptOuts =
    "create table if not exists conference_invite_opt_outs (conference_id integer not "
    "null,client_id integer not null,created_at integer not null,primary key(conference_id, "
    "client_id))";
// With conference_id as the whole key, a conference has at most one row, and setting a new limit
// has to replace the old one.
constexpr std::string_view kCreateRuntimeLimits =
    "create table if not exists conference_runtime_limits (conference_id integer not null "
    "primary key,started_at integer not null,ends_at integer not null,updated_by integer not "
    "null,updated_at integer not null)";

// Keys the server draws for itself and keeps across restarts, by name (the session-token key).
constexpr std::string_view kCreateServerKeys =
    "create table if not exists server_keys (name text not null primary key, value text not "
    "null, created_at integer not null)";

// The steps in climbing order. Run passes over them once, so the "to" of a step must be the "from"
// of the next, and the last "to" must equal kLatestVersion. Versions are compared as text for
// equality and not by size: "2.0.2259" comes before "2.0.221204" here. A change goes into a new
// step at the end, since databases already past an earlier step do not run it again. The list is
// built on the first call and shared afterwards.
const std::vector<Step>& Ladder() {
    static const std::vector<Step> kLadder{
        {"1.4.180428",
         "",
         "1.4.180510",
         {"alter table clients add grants integer",
          "insert into enterprise (key, value) values ('max_output_bitrate', '2048')"}},
        {"1.4.180510",
         "",
         "1.4.180515",
         {"insert into enterprise (key, value) values ('install_sended', '0')"}},
        {"1.4.180515",
         "",
         "1.4.180528",
         {"alter table conference_clients add rank integer;",
          "alter table clients add rank integer;"},
         RankNumbering},
        {"1.4.180528",
         "",
         "1.4.180928",
         {"insert into enterprise (key, value) values ('users_sort_type', '0')"}},
        {"1.4.180928",
         "",
         "1.4.181106",
         {"insert into enterprise (key, value) values ('tcp_media_port', '8779')"}},
        {"1.4.181106", "", "1.4.190828", {"alter table conference_clients add grants integer;"}},
        {"1.4.190828",
         "",
         "1.4.200302",
         {"alter table conferences add deleted integer;",
          "alter table clients add deleted integer;"}},
        {"1.4.200302",
         "",
         "1.4.210208",
         {"insert into enterprise (key, value) values ('reduced_framerate', '10')"}},
        {"1.4.210208",
         "",
         "1.4.210212",
         {"insert into enterprise (key, value) values ('allow_register_on_client', '1')"}},
        {"1.4.210212",
         "",
         "1.4.210222",
         {"insert into enterprise (key, value) values ('id_range_updated', '0')"}},
        {"1.4.210222",
         "",
         "1.4.210321",
         {kCreateGroups,
          "insert into groups (parent_id, tag, name) values (0, 'main', 'Основная группа')",
          "alter table clients add group_id integer not null default 1;"}},
        {"1.4.210321",
         "",
         "1.5.210422",
         {"alter table groups add guid TEXT null;",
          "alter table groups add owner_id integer not null default 0;"}},
        {"1.5.210422",
         "",
         "1.5.210426",
         {"alter table clients add guid TEXT null;", kCreateClientGroups},
         BaseGroupMemberships},
        {"1.5.210426", "", "2.0.2259", {}, PrivateGroups},
        {"2.0.2259",
         "",
         "2.0.221204",
         {"alter table clients add bio TEXT null;", "alter table clients add avatar TEXT null;",
          "alter table admins add invited integer null;"}},
        {"2.0.221204",
         "",
         "2.0.230304",
         {"insert into enterprise (key, value) values ('show_number_on_contact_list', '0')"}},
        {"2.0.230304",
         "",
         "2.0.231123",
         {"delete from client_groups where client_id = 0",
          "delete from client_groups where group_id <= 0"},
         RemoveDuplicateMemberships},
        {"2.0.231123",
         "",
         "2.1.24404",
         {"insert into enterprise (key, value) values ('record_enabled', NULL)",
          "insert into enterprise (key, value) values ('record_path', '')",
          "insert into enterprise (key, value) values ('record_mp3', NULL)",
          "alter table clients add type integer null;", "update clients set type = 1"}},
        {"2.1.24404",
         "2.1.241024",
         "2.2.241013",
         {"insert into enterprise (key, value) values ('use_ipv6', '1')"}},
        {"2.2.241013", "", "2.2.241024", {}, RaiseBitrate},
        {"2.2.241024",
         "",
         "2.2.260510",
         {"alter table clients add position TEXT null;",
          "alter table clients add phone TEXT null;"}},
        {"2.2.260510", "", "3.0.260513", {"alter table conferences add avatar TEXT null;"}},
        {"3.0.260513",
         "",
         "3.0.260517",
         {"alter table clients add birth_date TEXT null;",
          "alter table clients add gender TEXT null;",
          "alter table clients add digital_footprint TEXT null;"}},
        {"3.0.260517", "", "3.0.260529", {kCreatePushSubscriptions}},
        {"3.0.260529", "", "3.0.260530", {}, PushSubscriptionColumns},
        {"3.0.260530",
         "",
         "3.0.260531",
         {kCreateRefreshTokens, kCreateJwtRevoked, kCreateServiceAccounts,
          "create index if not exists idx_refresh_tokens_client_id on refresh_tokens(client_id)",
          "create index if not exists idx_service_accounts_client_id on "
          "service_accounts(client_id)"}},
        {"3.0.260531", "", "3.0.260715", {}},
        {"3.0.260715", "", "3.0.260729", {kCreateChatMutes}},
        {"3.0.260729",
         "",
         "3.0.260802",
         {"alter table clients add column last_seen integer not null default 0"}},
        {"3.0.260802",
         "",
         "3.0.260803",
         {kCreatePasswordResetTokens,
          "create index if not exists idx_password_reset_client on "
          "password_reset_tokens(client_id, created_at)",
          kCreateMailDeliveryLog,
          "create index if not exists idx_mail_delivery_rate on mail_delivery_log(sender_id, "
          "purpose, created_at)"}},
        {"3.0.260803",
         "",
         "3.0.260805",
         {kCreateInviteOptOuts,
          "create index if not exists idx_conference_invite_opt_outs_client on "
          "conference_invite_opt_outs(client_id)"}},
        {"3.0.260805", "", "3.0.260806", {kCreateRuntimeLimits}},
        {"3.0.260806",
         "",
         "3.0.260809",
         {"create index if not exists idx_refresh_tokens_expires_at on refresh_tokens(expires_at)",
          "create index if not exists idx_refresh_tokens_revoked_at on refresh_tokens(revoked_at)",
          "create index if not exists idx_jwt_revoked_expires_at on jwt_revoked(expires_at)"}},
        {"3.0.260809",
         "",
         "3.0.260810",
         {"alter table clients add column tokens_valid_after integer not null default 0"}},
        // One member row per user and conference: of repeated rows the first one stays.
        {"3.0.260810",
         "",
         "3.0.261215",
         {"delete from conference_clients where id not in (select min(id) from "
          "conference_clients group by conference_id, client_id)",
          "create unique index if not exists idx_conference_clients_member on "
          "conference_clients(conference_id, client_id)"}},
        // The shape of the group tree without its texts: every logon reads it, and a group's
        // row holds its name (a personal group its owner's) before these columns.
        {"3.0.261215",
         "",
         "3.0.261216",
         {"create index if not exists idx_groups_shape on groups(owner_id, grants, parent_id, "
          "deleted)"}},
        {"3.0.261216", "", "3.0.261217", {kCreateServerKeys}},
    };
    return kLadder;
}

// The tables as they were at 1.4.180428, without later columns: a new database climbs the whole
// ladder like an old one and gets the same shape. A column added here as well would meet its own
// "alter table" on the way up. The version inserted must be the one in kBaseVersion, which Run
// continues from.
constexpr std::string_view kBaseSchema[] = {
    "CREATE TABLE clients (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, name TEXT, login "
    "TEXT, password TEXT, number INTEGER, time_limit INTEGER, creation_time INTEGER, email TEXT)",
    "CREATE TABLE conferences (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, founder_id "
    "INTEGER, name TEXT, tag TEXT, descr TEXT, type INTEGER, grants INTEGER, creation_time "
    "INTEGER)",
    "CREATE TABLE conference_clients (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "conference_id INTEGER, client_id INTEGER)",
    "CREATE TABLE conference_scheduler (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
    "conference_id INTEGER, schedule_time INTEGER, weak_days INTEGER, time_limit INTEGER)",
    "CREATE TABLE enterprise (key TEXT NOT NULL, value TEXT)",
    "CREATE TABLE admins (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, login TEXT, password "
    "TEXT, email TEXT)",
    "CREATE TABLE db_version (db_version TEXT)",
    "INSERT INTO db_version (db_version) VALUES ('1.4.180428')",
    // Only ever updated by the first-run bookkeeping, so they must exist from the start.
    "INSERT INTO enterprise (key, value) VALUES ('addr_for_clients', ''), ('current_version', "
    "''), ('first_run_completed', '0')",
    // Id allocation reads and writes these rows, which SQLite makes only on a first insert.
    "INSERT INTO sqlite_sequence (name, seq) VALUES ('clients', 0), ('conferences', 0), "
    "('conference_clients', 0), ('conference_scheduler', 0), ('admins', 0)",
};

// For log lines only: an empty version would leave a gap there, so a visible word takes its place.
std::string Shown(std::string_view version) {
    return version.empty() ? std::string("<empty>") : std::string(version);
}

}  // namespace

// Only stores its parts; the database is not opened before Run.
MainDbMigration::MainDbMigration(std::string path, std::shared_ptr<spdlog::logger> system,
                                 std::shared_ptr<spdlog::logger> error)
    : path_(std::move(path)), system_(std::move(system)), error_(std::move(error)) {}

bool MainDbMigration::CreateBaseSchema(db::connection& conn, std::string& error) {
    const db::result r = db::exec_all(conn, kBaseSchema);
    // Written on failure only, so on success the caller's text stays as it was.
    if (!r) error = r.message();
    return ok(r);
}

// False when the database cannot be opened or read, its base tables cannot be made, or a step
// fails. Steps committed before a failing one stay, so the next run resumes from the version they
// reached.
bool MainDbMigration::Run() {
    db::connection conn(db::dbms::sqlite, path_);
    if (!conn.is_ok()) {
        error_->critical("Can't connect to main database \"{0}\", error code: {1:d}, message: {2}",
                         path_, conn.get_result(), conn.get_error_message());
        return false;
    }
    // A database without the table has no version yet.
    const auto stored = db::scalar<std::string>(conn, "select db_version from db_version");
    // A missing table, a missing row and a failed read all give an empty version; the count below
    // separates a new file from the rest.
    std::string version = stored.has_value() ? *stored : std::string();
    const auto objects = db::scalar<int64_t>(conn, "select count(*) from sqlite_master");
    // The schema table exists in every SQLite database, even an empty one, so a missing count
    // means that the file cannot be read.
    if (!objects) {
        error_->critical("Can't read main database \"{0}\": {1}", path_,
                         objects.status().message());
        return false;
    }
    const bool empty = *objects == 0;
    // Both conditions are needed: a database that has tables but no version is not new, so it gets
    // no base tables and ends in the warning below.
    if (version.empty() && empty) {
        std::string reason;
        if (!CreateBaseSchema(conn, reason)) {
            error_->critical("Can't create the base tables of main database \"{0}\": {1}", path_,
                             reason);
            return false;
        }
        system_->info("Main database created (path: {0}, version: {1})", path_, kBaseVersion);
        version = kBaseVersion;
    }
    // Kept to tell at the end whether a step ran. For a new database it is the base version, so
    // the log shows the climb from there.
    const std::string start = version;
    system_->info("Main database version detected (path: {0}, version: {1})", path_,
                  Shown(version));

    for (const Step& step : Ladder()) {
        // The test for an empty altFrom matters: without it, an empty version would equal the
        // empty second name and run the first step. A database at "2.1.241024" passes over the
        // earlier steps and joins at the one to 2.2.241013, whose second name it is.
        if (version != step.from && (step.altFrom.empty() || version != step.altFrom)) continue;
        Runner r(conn);
        db::transaction tr(conn);
        const db::result started = tr.start();
        bool ok = started || r.Fail("BEGIN", started.message());
        for (std::string_view sql : step.statements) {
            if (!ok) break;
            // Tolerance covers the listed statements only; a data function and the version update
            // have to succeed outright.
            ok = r.Exec(sql, true);
        }
        if (ok && step.data) ok = step.data(r);
        // Stored in the same transaction as the changes it stands for. Committed separately, an
        // interruption between the two would leave the changes without their version, and the step
        // would run again. There is no "where", because the table holds a single row.
        const std::string setVersion =
            "update db_version set db_version = '" + std::string(step.to) + "'";
        if (ok) ok = r.Exec(setVersion);
        if (ok) {
            const db::result committed = tr.commit();
            // A failed commit counts as a failed step, so it takes the same way out through
            // rollback and log.
            ok = committed || r.Fail("COMMIT", committed.message());
        }
        if (!ok) {
            // The step's own failure is what is reported; the engine discards a transaction
            // whose rollback fails when the connection closes.
            (void)tr.rollback();
            // version still names the step's start here, as it moves on only after a commit.
            error_->critical(
                "Main database migration failed, step rolled back (path: {0}, from: "
                "{1}, to: {2}, statement: {3}, error: {4})",
                path_, Shown(version), step.to, r.statement, r.error);
            return false;
        }
        // Logged after the commit, so the messages of a step that was rolled back do not appear.
        for (const std::string& message : r.tolerated) {
            system_->info("Main database migration to {0}: kept existing object ({1})", step.to,
                          message);
        }
        // This lets the next step in the list match, so a single pass climbs from the stored
        // version to the last one.
        version = step.to;
    }

    if (version == start && version == kLatestVersion) {
        system_->info("Main database is up to date (path: {0}, version: {1})", path_, version);
    } else if (version == start) {
        // Reached when no step starts from the stored version, for instance when it is newer than
        // the ladder or empty in a database that has tables. Nothing was changed, and the result
        // is still true, so the caller goes on with the database as it is.
        error_->warn(
            "Main database was not updated: no migration path matched (path: {0}, "
            "version: {1}, latest_known: {2})",
            path_, Shown(version), kLatestVersion);
    } else {
        system_->info("Main database updated (path: {0}, from: {1}, to: {2})", path_, Shown(start),
                      version);
    }
    return true;
}

}  // namespace Processor
