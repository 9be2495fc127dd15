/*
 * Sets up the SQLite schema of the integration database and looks up single partner rooms in it.
 * EnsureSchema has to succeed on a file before ReadRoom can count on the rooms table and its key.
 * It creates what is missing, asks SQLite how rooms is keyed, and rebuilds that table when
 * founder_id is not part of the key. The column text is shared by the fresh table and the rebuilt
 * one, so both paths end in the same layout. The first failing step stops the rest, and its
 * message goes to the caller.
 */
#include "integration/PartnerStore.h"

#include <array>
#include <string>
#include <vector>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"

namespace Integration {
namespace {

// The columns of rooms, keyed by the partner and its external id.
constexpr std::string_view kRoomColumns =
    " (external_id text not null, conference_id integer not null, founder_id integer not null, "
    "conference_type integer not null, conference_grants integer not null, tag text not null "
    "unique, title text not null, description text, avatar text, starts_at text, ends_at text, "
    "status text not null default 'scheduled', teacher_token text not null unique, student_token "
    "text not null unique, teacher_display_name text, student_display_name text, created_at "
    "integer not null, updated_at integer not null, cancelled_at integer, closed_at integer, "
    "primary key (founder_id, external_id))";
// Names the columns of kRoomColumns for the rebuild. The two lists have to change together: a
// nullable column left out here would lose its values in the copy, and a required one without a
// default would make the copy fail.
constexpr std::string_view kRoomCopy =
    "external_id, conference_id, founder_id, conference_type, conference_grants, tag, title, "
    "description, avatar, starts_at, ends_at, status, teacher_token, student_token, "
    "teacher_display_name, student_display_name, created_at, updated_at, cancelled_at, closed_at";

// Run in order, so the index comes after the table it covers. "if not exists" skips a table that
// is already there whatever its columns are, so a column added to this text reaches new files
// only. The unique triple in webhook_deliveries lets one event key be queued once per client and
// event type.
constexpr std::array<std::string_view, 4> kTables{
    "create table if not exists service_accounts (name text not null primary key, client_id "
    "integer not null, secret_hash text not null, scopes text, enabled integer not null default "
    "1, created_at integer not null, expires_at integer, last_used_at integer)",
    "create table if not exists webhook_subscriptions (client_id integer not null primary key, "
    "url text not null, secret text not null, events text not null, enabled integer not null "
    "default 1, created_at integer not null, updated_at integer not null)",
    "create table if not exists webhook_deliveries (id text not null primary key, client_id "
    "integer not null, event_type text not null, event_key text not null, payload text not null, "
    "status text not null default 'pending', attempts integer not null default 0, "
    "next_attempt_at integer not null, last_status integer, last_error text, created_at integer "
    "not null, delivered_at integer, unique(client_id, event_type, event_key))",
    "create index if not exists idx_webhook_deliveries_due on webhook_deliveries(status, "
    "next_attempt_at)",
};
// Kept apart from kTables because rooms has to exist first, and because the rebuild needs them a
// second time.
constexpr std::array<std::string_view, 3> kRoomIndexes{
    "create index if not exists idx_rooms_conference_id on rooms(conference_id)",
    "create index if not exists idx_rooms_teacher_token on rooms(teacher_token)",
    "create index if not exists idx_rooms_student_token on rooms(student_token)",
};

// Whether the rooms table is keyed by the external id alone, as in files from before rooms
// were keyed per partner.
db::result KeyedForAllPartners(db::connection& conn, bool& old) {
    old = false;
    db::query q(conn);
    q.prepare("pragma table_info(rooms)");
    while (q.step()) {
        // In table_info, column 1 is the name and column 5 the position in the primary key,
        // counted from 1, with 0 for a column outside it. With the key (founder_id, external_id)
        // founder_id reports 1; in a table keyed by external_id alone it reports 0.
        if (q.get_string(1) == "founder_id" && q.get_int64(5) == 0) old = true;
    }
    return q.finish();
}

}  // namespace

bool EnsureSchema(db::connection& conn, std::string& error) {
    if (!conn.is_ok()) {
        error = conn.status().message();
        return false;
    }
    const std::string rooms = "create table if not exists rooms" + std::string(kRoomColumns);
    db::result r = db::exec_all(conn, kTables);
    if (r) r = db::exec(conn, rooms);
    bool old = false;
    if (r) r = KeyedForAllPartners(conn, old);
    if (r && old) {
        // Every row is copied into the table keyed per partner, in one transaction with the
        // indexes the old table took with it.
        const std::string copy = std::string(kRoomCopy);
        // Without "if not exists", so a leftover rooms_keyed stops the rebuild instead of mixing
        // its rows into the copy.
        const std::string keyed = "create table rooms_keyed" + std::string(kRoomColumns);
        // Naming the columns on both sides pairs them by name, so the old table may hold them in
        // another order.
        const std::string fill =
            "insert into rooms_keyed (" + copy + ") select " + copy + " from rooms";
        // The copy has to be filled before the old table is dropped, and the drop frees the name
        // for the rename. The views point into keyed and fill, which must outlive exec_all.
        std::vector<std::string_view> steps = {keyed, fill, "drop table rooms",
                                               "alter table rooms_keyed rename to rooms"};
        // Index names are unique in the database. Before the drop they would still belong to the
        // old table, and "if not exists" would skip them.
        steps.insert(steps.end(), kRoomIndexes.begin(), kRoomIndexes.end());
        r = db::exec_all(conn, steps);
    }
    if (r) r = db::exec_all(conn, kRoomIndexes);
    if (!r) {
        error = r.message();
        return false;
    }
    return true;
}

bool ReadRoom(db::connection& conn, std::string_view externalId, int64_t partner, Room& room) {
    db::query q(conn);
    q.prepare(
        "select conference_id, founder_id, conference_type, conference_grants, external_id, tag, "
        "title, coalesce(description, ''), coalesce(avatar, ''), coalesce(starts_at, ''), "
        "coalesce(ends_at, ''), coalesce(status, 'scheduled'), teacher_token, student_token, "
        "coalesce(teacher_display_name, ''), coalesce(student_display_name, '') from rooms where "
        "external_id = ? and founder_id = ?");
    // Bound in the order of the placeholders: external id first, then the founder.
    db::bind(q, externalId, partner);
    // The pair is the primary key, so one step is enough: there can be no second row.
    if (!q.step()) return false;
    Room r;
    // Read by position in the select list, not in the table: external_id is 4 here though it is
    // the table's first column. A column inserted in the select shifts the numbers after it.
    r.conference_id = q.get_int64(0);
    r.founder_id = q.get_int64(1);
    r.conference_type = q.get_int32(2);
    r.conference_grants = q.get_int32(3);
    r.external_id = q.get_string(4);
    r.tag = q.get_string(5);
    r.title = q.get_string(6);
    r.description = q.get_string(7);
    r.avatar = q.get_string(8);
    r.starts_at = q.get_string(9);
    r.ends_at = q.get_string(10);
    r.status = q.get_string(11);
    r.teacher_token = q.get_string(12);
    r.student_token = q.get_string(13);
    r.teacher_display_name = q.get_string(14);
    r.student_display_name = q.get_string(15);
    room = std::move(r);
    return true;
}

}  // namespace Integration
