#pragma once

#include <chrono>
#include <string_view>

#include "common/db/i_connection.h"

struct sqlite3;

namespace db::sqlite {

// Opens (creating if missing) one SQLite file and sets it up for concurrent use: write-ahead
// log, synchronous=NORMAL and the busy timeout. Closes it on destruction, also after a failed
// open.
class connection final : public i_connection {
public:
    explicit connection(std::string_view path);
    ~connection() override;
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    bool is_ok() const override;
    int get_result() const override;
    const char* get_error_message() const override;
    int get_dbms() const override;

    sqlite3* handle() const { return db_; }
    void set_busy_timeout(std::chrono::milliseconds timeout);
    // True while a transaction is open on the connection.
    bool in_transaction() const;

private:
    sqlite3* db_ = nullptr;
    int open_result_ = 0;
};

}  // namespace db::sqlite
