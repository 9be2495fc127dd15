/*
 * Runs one SQL statement at a time on a borrowed connection, which must outlive the query. A
 * statement comes from the connection's kept ones or is compiled, gets its values, is stepped for
 * rows and is then rewound by finish, which reports how the run went. The codes of these engine
 * calls pass through note; after a failure step refuses to run until finish has reported it.
 * Closing hands the statement back to the connection for the next query with the same text.
 */
#include "common/db/sqlite_query.h"

#include <sqlite3.h>

#include <stdexcept>

#include "common/db/sqlite_connection.h"

namespace db::sqlite {
namespace {

// SQLite numbers parameters from 1.
int param(size_t index) { return static_cast<int>(index) + 1; }
// Result columns count from 0, unlike parameters, so the index passes unchanged.
int column(size_t index) { return static_cast<int>(index); }

}  // namespace

query::~query() { close(); }

int query::note(int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE && failure_ == 0) {
        failure_ = rc;
        // Copied at once, because the next engine call on this connection may replace the message.
        // Later failures of the same run are ignored, so the cause is reported and not its
        // consequences.
        message_ = sqlite3_errmsg(conn_.handle());
    }
    return rc;
}

int query::prepare(std::string_view sql) {
    // Giving the old statement back first means that preparing the same text again can reuse it
    // instead of compiling a second one.
    close();
    stmt_ = conn_.take_statement(sql, text_);
    if (stmt_) {
        conn_.keep_snapshot_for(stmt_);
        return SQLITE_OK;
    }
    // The caller's view may be gone by the time close needs the text as the key to give the
    // statement back under, so the query holds a copy.
    sql_.assign(sql);
    text_ = sql_;
    const int rc =
        sqlite3_prepare_v3(conn_.handle(), sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (stmt_) {
        conn_.note_compiled();
        conn_.keep_snapshot_for(stmt_);
    }
    // Text with no statement in it (only a comment) compiles to nothing.
    if (rc == SQLITE_OK && !stmt_) {
        // Recorded directly, since note takes SQLITE_OK for success; step then returns false and
        // finish reports the misuse.
        failure_ = SQLITE_MISUSE;
        message_ = "no statement to run";
    }
    return note(rc);
}

int query::set(size_t index, int value) {
    return note(sqlite3_bind_int(stmt_, param(index), value));
}

int query::set(size_t index, int64_t value) {
    return note(sqlite3_bind_int64(stmt_, param(index), value));
}

int query::set(size_t index, double value) {
    return note(sqlite3_bind_double(stmt_, param(index), value));
}

int query::set(size_t index, std::string_view value) {
    // An empty view may carry a null pointer, which SQLite would bind as NULL, not as ''.
    const char* data = value.data() ? value.data() : "";
    // SQLITE_TRANSIENT makes the engine copy the bytes during the call, so the caller's text need
    // not live until step.
    return note(sqlite3_bind_text(stmt_, param(index), data, static_cast<int>(value.size()),
                                  SQLITE_TRANSIENT));
}

int query::set_null(size_t index) { return note(sqlite3_bind_null(stmt_, param(index))); }

bool query::step() {
    // A statement that is missing or lacks a value is not run: its run has failed already.
    if (!stmt_ || failure_ != 0) return false;
    // False means either no more rows or a failure; only finish tells the two apart.
    return note(sqlite3_step(stmt_)) == SQLITE_ROW;
}

int query::reset() { return finish().code(); }

result query::finish() {
    // After a failed step the reset returns that step's code again, which note drops because the
    // first failure is already held. Bound values survive a reset, so the next run uses them
    // unless they are set anew.
    if (stmt_) note(sqlite3_reset(stmt_));
    if (failure_ == 0 && !stmt_) {
        failure_ = SQLITE_MISUSE;
        message_ = "no statement prepared";
    }
    result r = failure_ == 0 ? result() : result(failure_, std::move(message_));
    // The next run starts clean, except that a statement that never compiled stays failed.
    if (stmt_) {
        failure_ = 0;
        message_.clear();
    } else {
        // The message was moved into r, so it is copied back for a repeated finish to report the
        // same failure.
        message_ = r.message();
    }
    return r;
}

int query::get_int32(size_t index) { return sqlite3_column_int(stmt_, column(index)); }

int64_t query::get_int64(size_t index) { return sqlite3_column_int64(stmt_, column(index)); }

double query::get_double(size_t index) { return sqlite3_column_double(stmt_, column(index)); }

std::string query::get_string(size_t index) {
    if (sqlite3_column_type(stmt_, column(index)) == SQLITE_NULL) return {};
    const auto* text = sqlite3_column_text(stmt_, column(index));
    // SQL NULL has already returned as an empty string, so a null pointer here is a failed read
    // and must not pass for an empty value.
    if (!text) throw std::logic_error("basic_string: construction from null is not valid");
    return std::string(reinterpret_cast<const char*>(text));
}

bool query::get_null(size_t index) {
    return sqlite3_column_type(stmt_, column(index)) == SQLITE_NULL;
}

void query::close() {
    if (stmt_) {
        // text_ may view the connection's copy or sql_, so it is used here before it is cleared
        // and before prepare overwrites sql_.
        conn_.give_back(text_, stmt_);
        stmt_ = nullptr;
        text_ = {};
    }
    failure_ = 0;
    message_.clear();
}

}  // namespace db::sqlite
