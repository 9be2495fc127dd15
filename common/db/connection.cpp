/*
 * Puts an engine behind each connection and moves SQLite connections between their users and the
 * calling thread's cache. With reuse::thread a connection is taken from the cache or opened, used
 * through impl_, and given back on destruction under the generation noted at the start. A hold
 * parks one connection in that cache, and a snapshot opens a read transaction on it while it is
 * parked there.
 */
#include "common/db/connection.h"

#include "common/db/connection_cache.h"
#include "common/db/dummy.h"
#include "common/db/sqlite_connection.h"

namespace db {

connection::connection(dbms kind, std::string_view path, reuse mode) {
    if (kind != dbms::sqlite) {
        impl_ = std::make_unique<dummy_connection>();
        return;
    }
    if (mode == reuse::thread && sqlite::connection_cache::cacheable(path)) {
        reused_ = true;
        reuse_path_ = path;
        // Read before the take or the open: if close_all runs in between, this count is already
        // old and give_back closes the connection instead of keeping it.
        generation_ = sqlite::connection_cache::generation();
        impl_ = sqlite::connection_cache::of_this_thread().take(reuse_path_);
        if (impl_) return;
    }
    impl_ = std::make_unique<db::sqlite::connection>(path);
}

connection::~connection() {
    if (!reused_) return;
    // reused_ is set only on the SQLite path, so impl_ points to a sqlite::connection here. The
    // cache becomes its owner and decides whether to keep or close it.
    std::unique_ptr<sqlite::connection> conn(static_cast<sqlite::connection*>(impl_.release()));
    sqlite::connection_cache::of_this_thread().give_back(reuse_path_, std::move(conn), generation_);
}

void close_reused_connections() { sqlite::connection_cache::close_all(); }

thread_hold::thread_hold(std::string_view path) {
    if (!sqlite::connection_cache::cacheable(path)) return;
    auto& cache = sqlite::connection_cache::of_this_thread();
    path_ = path;
    // holding_ stays false here, so the inner of two nested holds releases nothing and the outer
    // one keeps the connection.
    if (cache.held(path_)) return;
    const uint64_t generation = sqlite::connection_cache::generation();
    std::unique_ptr<sqlite::connection> conn = cache.take(path_);
    if (!conn) conn = std::make_unique<sqlite::connection>(path_);
    holding_ = cache.hold(path_, std::move(conn), generation);
}

thread_hold::~thread_hold() {
    if (holding_) sqlite::connection_cache::of_this_thread().release(path_);
}

read_snapshot::read_snapshot(std::string_view path) {
    if (!sqlite::connection_cache::cacheable(path)) return;
    path_ = path;
    if (sqlite::connection* conn = sqlite::connection_cache::of_this_thread().held_in(path_)) {
        began_ = conn->begin_snapshot();
    }
}

read_snapshot::~read_snapshot() {
    if (!began_) return;
    // Out now only if a step kept its connection past the snapshot: the hold's release ends it.
    if (sqlite::connection* conn = sqlite::connection_cache::of_this_thread().held_in(path_)) {
        conn->end_snapshot();
    }
}

bool connection::is_ok() const { return impl_->is_ok(); }
int connection::get_result() const { return impl_->get_result(); }
const char* connection::get_error_message() const { return impl_->get_error_message(); }
int connection::get_dbms() const { return impl_->get_dbms(); }

result connection::status() const {
    if (is_ok()) return {};
    return result(get_result(), get_error_message());
}

void connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    // A dummy_connection reports dbms::none, so the downcast is not reached for it.
    if (get_dbms() == static_cast<int>(dbms::sqlite)) {
        static_cast<db::sqlite::connection&>(*impl_).set_busy_timeout(timeout);
    }
}

}  // namespace db
