#include "processor/messaging/HistoryDatabase.h"

#include <spdlog/spdlog.h>

#include <array>
#include <string_view>

#include "common/db/check.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"
#include "processor/messaging/HistoryStore.h"

namespace Processor {
namespace {

constexpr std::array<std::string_view, 9> kHistoryTables{
    "CREATE TABLE IF NOT EXISTS call_stats (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT "
    "UNIQUE, conference_tag TEXT NOT NULL, client_id INTEGER NOT NULL, time_start INTEGER NOT "
    "NULL, time_end INTEGER)",
    // The chat history; one row per message guid.
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, guid "
    "TEXT NOT NULL UNIQUE, dt INTEGER, type INTEGER, author_id INTEGER, sender_id INTEGER, "
    "subscriber_id INTEGER, conference_tag TEXT, text_value TEXT, call_duration INTEGER, "
    "call_result INTEGER, data_preview TEXT, data_url TEXT, status INTEGER, modify_dt INTEGER "
    "NOT NULL DEFAULT 0)",
    // The loads: a page of one direction of a private chat or of a conference, newest first and
    // after a (dt, guid) cursor, with the chat's count read from the index alone; the
    // synchronising load by time of change; the full load and the waiting messages of a
    // recipient.
    "CREATE INDEX IF NOT EXISTS idx_messages_dt ON messages(dt)",
    "CREATE INDEX IF NOT EXISTS idx_messages_modify_dt ON messages(modify_dt)",
    "CREATE INDEX IF NOT EXISTS idx_messages_chat ON messages(sender_id, subscriber_id, dt, guid, "
    "status, type)",
    "CREATE INDEX IF NOT EXISTS idx_messages_conference ON messages(conference_tag, dt, guid, "
    "status, type)",
    "CREATE INDEX IF NOT EXISTS idx_messages_recipient ON messages(subscriber_id, status, dt)",
    // Replaced by the two above.
    "DROP INDEX IF EXISTS idx_messages_private",
    "DROP INDEX IF EXISTS idx_messages_conference_tag",
};

}  // namespace

bool EnsureHistoryDatabase(const std::string& path, spdlog::logger& system, spdlog::logger& error,
                           bool* made) {
    db::connection conn(db::dbms::sqlite, path);
    if (const db::result r = db::check_readable(conn); !r) {
        error.critical(
            "Can't connect to history database \"{0}\", error code: {1:d}, "
            "message: {2}",
            path, r.code(), r.message());
        return false;
    }
    const auto existing = db::scalar<int64_t>(
        conn, "select count(*) from sqlite_master where type = 'table' and name = 'messages'");
    if (!existing) {
        error.critical("Can't read the tables of history database \"{0}\": {1}", path,
                       existing.status().message());
        return false;
    }
    if (made) *made = !existing.has_value() || *existing == 0;
    if (const db::result r = db::exec_all(conn, kHistoryTables); !r) {
        error.critical("Can't create the tables of history database \"{0}\": {1}", path,
                       r.message());
        return false;
    }
    if (std::string why; !EnsureMessageCounts(conn, why)) {
        error.critical("Can't keep the chat counts of history database \"{0}\": {1}", path, why);
        return false;
    }
    system.info("History database is ready (path: {0})", path);
    return true;
}

bool MoveConferenceHistory(const std::string& path, std::string_view from, std::string_view to) {
    if (path.empty()) return true;
    db::connection conn(db::dbms::sqlite, path);
    ConfigureHistoryConnection(conn);
    return MoveConferenceChat(conn, from, to);
}

}  // namespace Processor
