#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "common/db/i_connection.h"
#include "common/db/result.h"

namespace db {

// How long a statement waits for another connection's write lock before it fails "database
// is locked". Writes are short (no network or file work inside a transaction), so a failure
// after this long means the database is stuck, not busy.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Opens a database file for one operation; closed when the object goes. Declare it before the
// transaction and queries that use it, so they are destroyed first. Every file is opened in
// WAL mode with synchronous=NORMAL and the busy timeout above.
//
//   db::connection conn(db::dbms::sqlite, path);
//   if (!conn.is_ok()) { log conn.status().message(); return; }
//   if (auto r = db::exec(conn, "UPDATE clients SET name = ? WHERE id = ?", name, id); !r) ...
//   auto n = db::scalar<int64_t>(conn, "SELECT count(*) FROM clients");
//
// or, for a statement run with many values or read row by row:
//   db::query q(conn);
//   q.prepare("SELECT name FROM users WHERE id = ?");
//   q.set(0, id);
//   while (q.step()) names.push_back(q.get_string(0));
//   if (auto r = q.finish(); !r) ...
class connection final : public i_connection {
public:
    connection(dbms kind, std::string_view path);
    ~connection() override;
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    bool is_ok() const override;
    int get_result() const override;
    const char* get_error_message() const override;
    int get_dbms() const override;
    // The open's outcome with the engine's message.
    result status() const;
    // For tests that wait on purpose; every connection starts with kBusyTimeout.
    void set_busy_timeout(std::chrono::milliseconds timeout);

    i_connection& impl() { return *impl_; }

private:
    std::unique_ptr<i_connection> impl_;
};

}  // namespace db
