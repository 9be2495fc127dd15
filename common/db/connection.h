#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/db/i_connection.h"
#include "common/db/result.h"

namespace db {

// How long a statement waits for another connection's write lock before it fails "database
// is locked". Writes are short (no network or file work inside a transaction), so a failure
// after this long means the database is stuck, not busy.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Whether an operation may use a connection the calling thread opened to the same file before.
// none: opened for the operation, closed when the object goes. thread: taken from the thread's
// cache and given back to it when the object goes (opened when there is none), which spares
// the open (and, on a file nobody else has open, the checkpoint at close) on hot paths. A
// cached connection whose file was removed or replaced is not used again. The object must go
// on the thread that made it.
enum class reuse { none, thread };

// Closes every thread's cached connections (those in use when they are given back). Called
// when the core stops, so that no file stays open after it; threads close theirs when they
// end.
void close_reused_connections();

// Keeps the calling thread's connection to a file for as long as it lives, for a request whose
// steps each open the file with reuse::thread one after another (a logon reads a dozen lists):
// they share the one connection, and whether the file was removed or replaced is checked once,
// when the hold begins, instead of at each step. A step that opens the file while another still
// has it open gets a connection of its own, as without the hold. A hold of a file held already
// on the thread does nothing. It must go on the thread that made it.
class thread_hold {
public:
    explicit thread_hold(std::string_view path);
    ~thread_hold();
    thread_hold(const thread_hold&) = delete;
    thread_hold& operator=(const thread_hold&) = delete;

private:
    std::string path_;
    bool holding_ = false;
};

// Within a thread_hold of the file, makes the reads of the steps that follow, until it goes,
// one read transaction on the held connection: they see one state of the file, and each no
// longer begins and ends a read transaction of its own (each of which takes the file's
// shared-memory lock, one per process and file, twice). A step that writes or opens a
// transaction ends the snapshot first and runs as it would without it; so does a step that
// gets a connection of its own. Without a hold, or with the held connection out, it does
// nothing. It must go on the thread that made it, before the hold.
class read_snapshot {
public:
    explicit read_snapshot(std::string_view path);
    ~read_snapshot();
    read_snapshot(const read_snapshot&) = delete;
    read_snapshot& operator=(const read_snapshot&) = delete;

private:
    std::string path_;
    bool began_ = false;
};

// A database file open for one operation. Declare it before the transaction and queries that
// use it, so they are destroyed first. Every file is opened in WAL mode with synchronous=NORMAL
// and the busy timeout above.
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
    connection(dbms kind, std::string_view path, reuse mode = reuse::none);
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
    // With reuse::thread: where the connection goes back to, and under which generation of
    // the caches it was taken or opened.
    std::string reuse_path_;
    uint64_t generation_ = 0;
    bool reused_ = false;
};

}  // namespace db
