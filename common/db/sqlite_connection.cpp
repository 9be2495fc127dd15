#include "common/db/sqlite_connection.h"

#include <sqlite3.h>

#include <string>

#include "common/db/connection.h"

namespace db::sqlite {

// Write-ahead log: readers never block the writer nor the writer the readers, and a commit is
// one append to the log. With synchronous=NORMAL a commit is not synced on its own; a process
// that is killed loses nothing it committed (only a power loss may take the last commits).
// The mode is stored in the file, but it is set on every open all the same, so that a file
// made by another program is switched too; an in-memory database keeps its own mode.
constexpr const char* kSetUp = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

connection::connection(std::string_view path) {
    const std::string file(path);
    open_result_ = sqlite3_open(file.c_str(), &db_);
    if (open_result_ != SQLITE_OK) return;
    set_busy_timeout(kBusyTimeout);
    // A file that is no database opens, but fails here: the connection is then not usable.
    open_result_ = sqlite3_exec(db_, kSetUp, nullptr, nullptr, nullptr);
}

connection::~connection() { sqlite3_close(db_); }

bool connection::is_ok() const { return open_result_ == SQLITE_OK; }

int connection::get_result() const { return open_result_; }

const char* connection::get_error_message() const { return sqlite3_errmsg(db_); }

int connection::get_dbms() const { return static_cast<int>(dbms::sqlite); }

void connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

bool connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

}  // namespace db::sqlite
