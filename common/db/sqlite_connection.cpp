#include "common/db/sqlite_connection.h"

#include <sqlite3.h>

#include <cctype>
#include <string>
#include <string_view>

#include "common/db/connection.h"

namespace db::sqlite {

// Write-ahead log: readers never block the writer nor the writer the readers, and a commit is
// one append to the log. With synchronous=NORMAL a commit is not synced on its own; a process
// that is killed loses nothing it committed (only a power loss may take the last commits).
// The mode is stored in the file, but it is set on every open all the same, so that a file
// made by another program is switched too; an in-memory database keeps its own mode.
constexpr const char* kSetUp = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

namespace {

// SQLite counts every allocation of the process under one global mutex unless told not to:
// with many threads each on its own connection, that mutex is where they all meet. Nothing
// here reads the counts or sets a heap limit. The switch holds only before the library's first
// use, so it is made before the first open; later calls change nothing.
void DisableMemoryStatistics() {
    static const int once = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)once;
}

}  // namespace

connection::connection(std::string_view path) {
    DisableMemoryStatistics();
    const std::string file(path);
    // A connection is used by one thread at a time (an operation's own, or a thread's reused
    // one handed over under the cache's lock), so the engine's lock around every call on it,
    // taken a few hundred times by a logon, guards nothing: it is left out. What connections
    // share (the file, its log and lock table) stays guarded by the engine.
    open_result_ = sqlite3_open_v2(file.c_str(), &db_, open_flags(), nullptr);
    if (open_result_ != SQLITE_OK) return;
    set_busy_timeout(kBusyTimeout);
    // A file that is no database opens, but fails here: the connection is then not usable.
    open_result_ = sqlite3_exec(db_, kSetUp, nullptr, nullptr, nullptr);
}

connection::~connection() {
    // A statement left unfinalized would keep the file open after the close.
    for (auto& [sql, statement] : kept_) {
        if (statement) sqlite3_finalize(statement);
    }
    sqlite3_close(db_);
}

int connection::open_flags() {
    return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
}

bool connection::statements_in_use() const { return compiled_ > keptCount_; }

void connection::note_compiled() { ++compiled_; }

sqlite3_stmt* connection::take_statement(std::string_view sql, std::string_view& kept) {
    const auto it = kept_.find(sql);
    if (it == kept_.end() || !it->second) return nullptr;
    sqlite3_stmt* statement = it->second;
    it->second = nullptr;
    --keptCount_;
    kept = it->first;
    return statement;
}

void connection::give_back(std::string_view sql, sqlite3_stmt* statement) {
    // Reset, the statement holds no read transaction that would stop a checkpoint.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    auto it = kept_.find(sql);
    if (it == kept_.end()) {
        if (kept_.size() >= kMaxKeptStatements) {
            sqlite3_finalize(statement);
            --compiled_;
            return;
        }
        it = kept_.emplace(std::string(sql), nullptr).first;
    }
    if (it->second) {
        sqlite3_finalize(statement);  // another of the same text is kept already
        --compiled_;
        return;
    }
    it->second = statement;
    ++keptCount_;
}

bool connection::is_ok() const { return open_result_ == SQLITE_OK; }

int connection::get_result() const { return open_result_; }

const char* connection::get_error_message() const { return sqlite3_errmsg(db_); }

int connection::get_dbms() const { return static_cast<int>(dbms::sqlite); }

void connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

bool connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

bool connection::begin_snapshot() {
    if (snapshot_ || in_transaction() || !is_ok()) return false;
    snapshot_ = sqlite3_exec(db_, "BEGIN DEFERRED;", nullptr, nullptr, nullptr) == SQLITE_OK;
    return snapshot_;
}

void connection::end_snapshot() {
    if (!snapshot_) return;
    snapshot_ = false;
    // A read transaction has nothing to keep: a commit that fails (a statement still stepping)
    // gives way to a rollback, which ends it in any case.
    if (in_transaction() && sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
}

void connection::keep_snapshot_for(sqlite3_stmt* statement) {
    if (!snapshot_ || statement == nullptr) return;
    // Plain reads only: a write inside the snapshot would fail at once when another connection
    // wrote since it began, and BEGIN, SAVEPOINT or PRAGMA count as reads to the engine.
    std::string_view sql = sqlite3_sql(statement) ? sqlite3_sql(statement) : "";
    while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) {
        sql.remove_prefix(1);
    }
    auto startsWith = [&](std::string_view word) {
        if (sql.size() < word.size()) return false;
        for (size_t i = 0; i < word.size(); ++i) {
            if (std::toupper(static_cast<unsigned char>(sql[i])) != word[i]) return false;
        }
        return true;
    };
    const bool plainRead =
        sqlite3_stmt_readonly(statement) != 0 && (startsWith("SELECT") || startsWith("WITH"));
    if (!plainRead) end_snapshot();
}

}  // namespace db::sqlite
