// The records database's table: made on an empty folder, completed in an older file.
#include <spdlog/spdlog.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "common/db/check.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/transaction.h"
#include "processor/can/RecordingIndex.h"

namespace Processor {
namespace {

// A recording is keyed by its job and the conference run it recorded: a job id that comes again
// for another conference makes a row of its own and never takes the earlier one's.
constexpr std::string_view kTable =
    " (id text not null, job_id text not null default '', conference_tag text not null default "
    "'', conference_session_id integer not null default 0, profile text not null default '', "
    "status text not null default '', started_at_ms integer not null default 0, ended_at_ms "
    "integer not null default 0, duration_ms integer not null default 0, output_dir text not "
    "null default '', report_blob_id text not null default '', report_url text not null default "
    "'', report_jsonl_blob_id text not null default '', report_jsonl_url text not null default "
    "'', manifest_blob_id text not null default '', manifest_url text not null default '', "
    "events_blob_id text not null default '', events_url text not null default '', "
    "artifact_json text not null default '{}', created_at integer not null default 0, "
    "updated_at integer not null default 0, conference_id integer not null default 0, primary "
    "key (id, conference_id, conference_session_id))";
// The key's columns; a file whose key is the id alone is rebuilt with every row kept.
constexpr std::string_view kKeyColumns[] = {"id", "conference_id", "conference_session_id"};
// The columns copied into the rebuilt table, where the older file has them.
constexpr std::string_view kColumns[] = {"id",
                                         "job_id",
                                         "conference_tag",
                                         "conference_session_id",
                                         "profile",
                                         "status",
                                         "started_at_ms",
                                         "ended_at_ms",
                                         "duration_ms",
                                         "output_dir",
                                         "report_blob_id",
                                         "report_url",
                                         "report_jsonl_blob_id",
                                         "report_jsonl_url",
                                         "manifest_blob_id",
                                         "manifest_url",
                                         "events_blob_id",
                                         "events_url",
                                         "artifact_json",
                                         "created_at",
                                         "updated_at",
                                         "conference_id"};
// Files written before these columns existed get them here; a row from before names no
// conference (0).
struct AddedColumn {
    std::string_view name;
    std::string_view sql;
};
constexpr AddedColumn kAddedColumns[] = {
    {"conference_session_id",
     "alter table recordings add column conference_session_id integer not null default 0"},
    {"conference_id", "alter table recordings add column conference_id integer not null default 0"},
};
constexpr std::string_view kIndexes[] = {
    "create index if not exists recordings_job_idx on recordings(job_id)",
    "create index if not exists recordings_conference_idx on recordings(conference_tag)",
    "create index if not exists recordings_session_idx on recordings(conference_session_id)",
    "create index if not exists recordings_updated_idx on recordings(updated_at)",
};

// The columns kIndexes are made on.
constexpr std::string_view kIndexedColumns[] = {"job_id", "conference_tag", "conference_session_id",
                                                "updated_at"};

// Inside the set-up transaction: the table rebuilt under the key of kKeyColumns when its key is
// another, every row copied over.
db::result Rekey(db::connection& conn, const std::map<std::string, int>& keyOf) {
    bool keyed = true;
    for (std::string_view column : kKeyColumns) {
        const auto it = keyOf.find(std::string(column));
        keyed = keyed && it != keyOf.end() && it->second > 0;
    }
    if (keyed) return {};
    // A table without the columns the indexes are made on is not one this index wrote.
    for (std::string_view column : kIndexedColumns) {
        if (!keyOf.contains(std::string(column))) {
            return db::result(1, "table recordings has no column " + std::string(column));
        }
    }
    std::string columns;
    for (std::string_view column : kColumns) {
        if (!keyOf.contains(std::string(column))) continue;
        if (!columns.empty()) columns += ", ";
        columns += column;
    }
    db::result r = db::exec(conn, "create table recordings_rekeyed" + std::string(kTable));
    if (r) {
        r = db::exec(conn, "insert into recordings_rekeyed (" + columns + ") select " + columns +
                               " from recordings");
    }
    if (r) r = db::exec(conn, "drop table recordings");
    if (r) r = db::exec(conn, "alter table recordings_rekeyed rename to recordings");
    return r;
}

}  // namespace

bool RecordingIndex::EnsureDatabase() {
    const std::filesystem::path folder = std::filesystem::path(recordsPath_).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            error_->critical("Can't create records database directory \"{0}\": {1}",
                             folder.string(), ec.message());
            return false;
        }
    }
    db::connection conn(db::dbms::sqlite, recordsPath_);
    if (const db::result r = db::check_readable(conn); !r) {
        error_->critical(
            "Can't connect to records database \"{0}\", error code: {1:d}, message: {2}",
            recordsPath_, r.code(), r.message());
        return false;
    }
    // Every statement must succeed, in one transaction: a database that cannot hold the table,
    // its newer columns or its indexes is reported, never announced as ready.
    db::transaction tx(conn);
    db::result r = tx.start();
    if (r) r = db::exec(conn, "create table if not exists recordings" + std::string(kTable));
    // Each column and its place in the key (0: not in it).
    std::map<std::string, int> columns;
    const auto readColumns = [&conn, &columns] {
        columns.clear();
        db::query q(conn);
        q.prepare("pragma table_info(recordings)");
        while (q.step()) columns[q.get_string(1)] = static_cast<int>(q.get_int64(5));
        return q.finish();
    };
    if (r) r = readColumns();
    for (const AddedColumn& added : kAddedColumns) {
        if (r && !columns.contains(std::string(added.name))) r = db::exec(conn, added.sql);
    }
    if (r) r = readColumns();
    if (r) r = Rekey(conn, columns);
    for (std::string_view index : kIndexes) {
        if (r) r = db::exec(conn, index);
    }
    if (r) r = tx.commit();
    if (!r) {
        error_->critical(
            "Records database \"{0}\" could not be set up, error code: {1:d}, "
            "message: {2}",
            recordsPath_, r.code(), r.message());
        return false;
    }
    system_->info("Records database is ready (path: {0})", recordsPath_);
    return true;
}

}  // namespace Processor
