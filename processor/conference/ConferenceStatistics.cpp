#include "processor/conference/ConferenceStatistics.h"

#include <spdlog/spdlog.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"

namespace Processor {
namespace {

constexpr std::array<std::string_view, 4> kTables{
    "create table if not exists conference_sessions (id integer primary key autoincrement,"
    "conference_tag text not null,conference_title text not null default '',started_at integer "
    "not null,ended_at integer,peak_participants integer not null default 0,last_activity_at "
    "integer not null,end_reason text not null default '')",
    "create table if not exists conference_participants (session_id integer not null,client_id "
    "integer not null,first_joined_at integer not null,last_left_at integer,active_since "
    "integer not null default 0,connected_seconds integer not null default 0,active_connections "
    "integer not null default 0,join_count integer not null default 0,primary key (session_id, "
    "client_id))",
    "create table if not exists conference_attendance (id integer primary key autoincrement,"
    "session_id integer not null,client_id integer not null,joined_at integer not null,left_at "
    "integer)",
    "create table if not exists conference_reviews (id integer primary key autoincrement,"
    "session_id integer not null,conference_tag text not null,client_id integer not null,"
    "client_name text not null default '',rating integer not null check (rating between 1 and "
    "5),comment text not null default '',created_at integer not null,updated_at integer not "
    "null,unique (session_id, client_id))"};

}  // namespace

ConferenceStatistics::ConferenceStatistics(std::shared_ptr<spdlog::logger> system,
                                           std::shared_ptr<spdlog::logger> error)
    : system_(std::move(system)), error_(std::move(error)) {}

bool ConferenceStatistics::Open(std::string_view path) {
    std::lock_guard lock(mutex_);
    path_ = path;
    const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            error_->critical("Can't create statistics database directory \"{0}\": {1}",
                             dir.string(), ec.message());
            return false;
        }
    }
    db::connection conn(db::dbms::sqlite, path_);
    if (!conn.is_ok()) {
        error_->critical(
            "Can't connect to statistics database \"{0}\", error code: {1:d}, "
            "message: {2}",
            path_, conn.get_result(), conn.get_error_message());
        return false;
    }
    if (const db::result r = db::exec_all(conn, kTables); !r) {
        error_->critical("Can't create the tables of statistics database \"{0}\": {1}", path_,
                         r.message());
        return false;
    }
    system_->info("Conference statistics database is ready (path: {0})", path_);
    return true;
}

int64_t ConferenceStatistics::GetActiveSessionId(std::string_view tag) {
    std::lock_guard lock(mutex_);
    if (path_.empty() || tag.empty()) return 0;
    db::connection conn(db::dbms::sqlite, path_);
    const auto id = db::scalar<int64_t>(conn,
                                        "select id from conference_sessions where conference_tag "
                                        "= ? and ended_at is null order by id desc limit 1",
                                        tag);
    return id.has_value() ? *id : 0;
}

}  // namespace Processor
