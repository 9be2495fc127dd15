#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/db/i_connection.h"

struct sqlite3;
struct sqlite3_stmt;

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

    // Compiled statements kept for their text, so that a connection used again (a thread's
    // reused one) compiles each statement once. take_statement hands out the one kept for
    // exactly this text (the caller owns it until it gives it back) or null; give_back takes a
    // statement back, reset and with its values cleared, or finalizes it when this many are
    // kept already. The connection finalizes what it keeps before it closes.
    static constexpr std::size_t kMaxKeptStatements = 64;
    sqlite3_stmt* take_statement(std::string_view sql);
    void give_back(std::string sql, sqlite3_stmt* statement);
    // Whether a statement of the connection is out with a query (compiled and not kept).
    bool statements_in_use() const;

private:
    sqlite3* db_ = nullptr;
    int open_result_ = 0;
    std::unordered_map<std::string, sqlite3_stmt*> kept_;  // by the text they were compiled from
};

}  // namespace db::sqlite
