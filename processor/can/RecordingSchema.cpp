// The records database's table: made on an empty folder, completed in an older file.
#include <spdlog/spdlog.h>

#include <filesystem>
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

constexpr std::string_view kCreateTable =
    "create table if not exists recordings (id text not null primary key, job_id text not null "
    "default '', conference_tag text not null default '', conference_session_id integer not null "
    "default 0, profile text not null default '', status text not null default '', "
    "started_at_ms integer not null default 0, ended_at_ms integer not null default 0, "
    "duration_ms integer not null default 0, output_dir text not null default '', report_blob_id "
    "text not null default '', report_url text not null default '', report_jsonl_blob_id text not "
    "null default '', report_jsonl_url text not null default '', manifest_blob_id text not null "
    "default '', manifest_url text not null default '', events_blob_id text not null default '', "
    "events_url text not null default '', artifact_json text not null default '{}', created_at "
    "integer not null default 0, updated_at integer not null default 0, conference_id integer not "
    "null default 0)";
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
    if (r) r = db::exec(conn, kCreateTable);
    std::set<std::string> columns;
    if (r) {
        db::query q(conn);
        q.prepare("pragma table_info(recordings)");
        while (q.step()) columns.insert(q.get_string(1));
        r = q.finish();
    }
    for (const AddedColumn& added : kAddedColumns) {
        if (r && !columns.contains(std::string(added.name))) r = db::exec(conn, added.sql);
    }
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
