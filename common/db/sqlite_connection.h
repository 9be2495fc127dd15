#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
    // A read snapshot (db::read_snapshot): a deferred transaction in which the statements that
    // follow only read, so that they share one read transaction. A statement that is not a
    // plain read (a write, a transaction of its own) ends it before it runs (see
    // keep_snapshot_for), and runs as it would without it.
    bool begin_snapshot();
    void end_snapshot();
    bool in_snapshot() const { return snapshot_; }
    void keep_snapshot_for(sqlite3_stmt* statement);

    // Compiled statements kept for their text, so that a connection used again (a thread's
    // reused one) compiles each statement once. take_statement hands out the one kept for
    // exactly this text (the caller owns it until it gives it back) or null, and sets kept to
    // the connection's copy of the text, valid as long as the connection; give_back takes a
    // statement back, reset and with its values cleared, or finalizes it when this many texts
    // are kept already. The connection finalizes what it keeps before it closes.
    static constexpr std::size_t kMaxKeptStatements = 64;
    sqlite3_stmt* take_statement(std::string_view sql, std::string_view& kept);
    void give_back(std::string_view sql, sqlite3_stmt* statement);
    // Whether a statement of the connection is out with a query (compiled and not kept).
    bool statements_in_use() const;
    // Counts a statement compiled on the connection (queries compile every statement).
    void note_compiled();

    // The flags every connection is opened with (sqlite3_open_v2): read-write, created when
    // missing, and without the engine's lock around each call (see the constructor).
    static int open_flags();

private:
    sqlite3* db_ = nullptr;
    int open_result_ = 0;
    // Texts looked up by string_view without a copy.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    // By the text they were compiled from; a text stays (null while its statement is out) so
    // that handing out and taking back allocates nothing.
    std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> kept_;
    std::size_t keptCount_ = 0;  // non-null values of kept_
    std::size_t compiled_ = 0;   // statements compiled by queries and not finalized
    bool snapshot_ = false;
};

}  // namespace db::sqlite
