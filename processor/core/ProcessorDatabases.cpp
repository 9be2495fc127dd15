// Start-up checks of the core's databases: main, storage, history and records.
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <array>

#include "common/db/connection.h"
#include "common/db/query.h"
#include "common/db/transaction.h"
#include "processor/core/MainDbMigration.h"
#include "processor/Processor.h"

namespace Processor {
namespace {

constexpr std::array<std::string_view, 5> kHistoryTables{
    "CREATE TABLE IF NOT EXISTS call_stats (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT "
    "UNIQUE, conference_tag TEXT NOT NULL, client_id INTEGER NOT NULL, time_start INTEGER NOT "
    "NULL, time_end INTEGER)",
    // The chat history; one row per message guid.
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, guid "
    "TEXT NOT NULL UNIQUE, dt INTEGER, type INTEGER, author_id INTEGER, sender_id INTEGER, "
    "subscriber_id INTEGER, conference_tag TEXT, text_value TEXT, call_duration INTEGER, "
    "call_result INTEGER, data_preview TEXT, data_url TEXT, status INTEGER, modify_dt INTEGER "
    "NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS idx_messages_dt ON messages(dt)",
    "CREATE INDEX IF NOT EXISTS idx_messages_conference_tag ON messages(conference_tag, dt)",
    "CREATE INDEX IF NOT EXISTS idx_messages_private ON messages(sender_id, subscriber_id, dt)",
};

// SQLITE_OK when the opened file reads as a database (a file that is no database opens but
// fails here), else the result code.
int Check(db::connection& conn) {
    if (!conn.is_ok()) return conn.get_result();
    db::query q(conn);
    int rc = q.prepare("select count(*) from sqlite_master");
    if (rc != SQLITE_OK) return rc;
    q.step();
    rc = q.reset();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

bool Processor::CheckDBConnection() {
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    if (const int rc = Check(conn); rc != SQLITE_OK) {
        error_->critical("Can't connect to main database \"{0}\", error code: {1:d}, message: {2}",
                         mainDbPath_, rc, conn.get_error_message());
        return false;
    }
    system_->info("Connected to main database (path: {0})", mainDbPath_);
    return true;
}

bool Processor::EnsureStorageDatabase() {
    db::connection conn(db::dbms::sqlite, storageDbPath_);
    if (const int rc = Check(conn); rc != SQLITE_OK) {
        error_->critical(
            "Can't connect to storage database \"{0}\", error code: {1:d}, "
            "message: {2}",
            storageDbPath_, rc, conn.get_error_message());
        return false;
    }
    return true;
}

void Processor::GarbageCollectStoredContent() { NotAvailable("GarbageCollectStoredContent"); }

bool Processor::EnsureHistoryDatabase() {
    db::connection conn(db::dbms::sqlite, historyDbPath_);
    if (const int rc = Check(conn); rc != SQLITE_OK) {
        error_->critical(
            "Can't connect to history database \"{0}\", error code: {1:d}, "
            "message: {2}",
            historyDbPath_, rc, conn.get_error_message());
        return false;
    }
    db::transaction tr(conn);
    db::query q(conn);
    tr.start();
    for (std::string_view sql : kHistoryTables) {
        int rc = q.prepare(sql);
        if (rc == SQLITE_OK) {
            q.step();
            rc = q.reset();
        }
        if (rc != SQLITE_OK && rc != SQLITE_DONE) {
            error_->critical("Can't create the tables of history database \"{0}\": {1}",
                             historyDbPath_, conn.get_error_message());
            return false;  // rolled back by the transaction
        }
    }
    q.close();
    if (tr.commit() != SQLITE_OK) {
        error_->critical("Can't create the tables of history database \"{0}\": {1}", historyDbPath_,
                         conn.get_error_message());
        return false;
    }
    system_->info("History database is ready (path: {0})", historyDbPath_);
    return true;
}

bool Processor::EnsureRecordsDatabase() {
    db::connection conn(db::dbms::sqlite, recordsDbPath_);
    if (const int rc = Check(conn); rc != SQLITE_OK) {
        error_->critical(
            "Can't connect to records database \"{0}\", error code: {1:d}, "
            "message: {2}",
            recordsDbPath_, rc, conn.get_error_message());
        return false;
    }
    return true;
}

void Processor::RepairRecordingArtifactStorageScopes() {
    NotAvailable("RepairRecordingArtifactStorageScopes");
}

bool Processor::UpdateDatabase() { return MainDbMigration(mainDbPath_, system_, error_).Run(); }

void Processor::BackfillStoredContentMessageAccess() {
    NotAvailable("BackfillStoredContentMessageAccess");
}

}  // namespace Processor
