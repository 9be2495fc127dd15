#include "common/db/sqlite_connection.h"

#include <sqlite3.h>

#include <string>

namespace db::sqlite {

constexpr int kBusyTimeoutMs = 500;

connection::connection(std::string_view path) {
    const std::string file(path);
    open_result_ = sqlite3_open(file.c_str(), &db_);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

connection::~connection() { sqlite3_close(db_); }

bool connection::is_ok() const { return open_result_ == SQLITE_OK; }

int connection::get_result() const { return open_result_; }

const char* connection::get_error_message() const { return sqlite3_errmsg(db_); }

int connection::get_dbms() const { return static_cast<int>(dbms::sqlite); }

}  // namespace db::sqlite
