// Start-up checks of the core's databases: main, storage and history.
#include <spdlog/spdlog.h>

#include <array>
#include <string>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"
#include "processor/core/MainDbMigration.h"
#include "processor/messaging/HistoryStore.h"
#include "processor/messaging/IMManager.h"
#include "processor/Processor.h"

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

// Success when the opened file reads as a database, else the open's or the read's failure.
db::result Check(db::connection& conn) {
    return db::scalar<int64_t>(conn, "select count(*) from sqlite_master").status();
}

}  // namespace

bool Processor::CheckDBConnection() {
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    if (const db::result r = Check(conn); !r) {
        error_->critical("Can't connect to main database \"{0}\", error code: {1:d}, message: {2}",
                         mainDbPath_, r.code(), r.message());
        return false;
    }
    system_->info("Connected to main database (path: {0})", mainDbPath_);
    return true;
}

bool Processor::EnsureHistoryDatabase() {
    db::connection conn(db::dbms::sqlite, historyDbPath_);
    if (const db::result r = Check(conn); !r) {
        error_->critical(
            "Can't connect to history database \"{0}\", error code: {1:d}, "
            "message: {2}",
            historyDbPath_, r.code(), r.message());
        return false;
    }
    if (const db::result r = db::exec_all(conn, kHistoryTables); !r) {
        error_->critical("Can't create the tables of history database \"{0}\": {1}", historyDbPath_,
                         r.message());
        return false;
    }
    if (std::string why; !EnsureMessageCounts(conn, why)) {
        error_->critical("Can't keep the chat counts of history database \"{0}\": {1}",
                         historyDbPath_, why);
        return false;
    }
    messages_->SetHistoryPath(historyDbPath_);
    system_->info("History database is ready (path: {0})", historyDbPath_);
    return true;
}

bool Processor::UpdateDatabase() { return MainDbMigration(mainDbPath_, system_, error_).Run(); }

}  // namespace Processor
