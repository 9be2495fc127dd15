#include "common/db/connection_cache.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/db/connection.h"
#include "common/db/sqlite_connection.h"

namespace db::sqlite {
namespace {

// A thread meets a handful of database files; more than this and the oldest is closed.
constexpr size_t kMaxPerThread = 8;

std::atomic<uint64_t> g_generation{0};

// Every live thread's cache. Never destroyed: threads may end after static destruction began.
struct Registry {
    std::mutex mutex;
    std::set<connection_cache*> caches;  // guarded by mutex
};
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

struct connection_cache::Impl {
    struct Entry {
        std::string path;
        std::unique_ptr<connection> conn;
    };
    struct Held {
        std::string path;
        std::unique_ptr<connection> conn;  // null while it is out
        uint64_t generation = 0;
        const connection* out = nullptr;  // the held connection while it is out
    };
    // Whether a connection may be kept for another take.
    // A read snapshot stays open only on its way back into the hold it belongs to.
    static bool keepable(const connection* conn, uint64_t generation, bool intoHold = false) {
        return conn && conn->is_ok() &&
               (!conn->in_transaction() || (intoHold && conn->in_snapshot())) &&
               !conn->statements_in_use() && generation == connection_cache::generation();
    }
    Held* find_held(std::string_view path) {
        for (Held& h : held) {
            if (h.path == path) return &h;
        }
        return nullptr;
    }
    // Keeps conn among the entries, closing the oldest past the bound (after the lock is let
    // go: the caller's `closing` outlives its lock).
    void keep(const std::string& path, std::unique_ptr<connection> conn,
              std::unique_ptr<connection>& closing) {
        entries.push_back({path, std::move(conn)});
        if (entries.size() > kMaxPerThread) {
            closing = std::move(entries.front().conn);
            entries.erase(entries.begin());
        }
    }

    // Taken only for a moment by the owning thread, or by close_all on another.
    mutable std::mutex mutex;
    std::vector<Entry> entries;  // guarded by mutex; the most recently given back last
    std::vector<Held> held;      // guarded by mutex; one per path held
};

bool connection_cache::cacheable(std::string_view path) {
    return !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0;
}

connection_cache& connection_cache::of_this_thread() {
    thread_local connection_cache cache;
    return cache;
}

connection_cache::connection_cache() : impl_(std::make_unique<Impl>()) {
    std::lock_guard lock(registry().mutex);
    registry().caches.insert(this);
}

connection_cache::~connection_cache() {
    {
        std::lock_guard lock(registry().mutex);
        registry().caches.erase(this);
    }
    std::lock_guard lock(impl_->mutex);
    impl_->entries.clear();
    impl_->held.clear();
}

uint64_t connection_cache::generation() { return g_generation.load(std::memory_order_acquire); }

std::unique_ptr<connection> connection_cache::take(const std::string& path) {
    std::unique_ptr<connection> found;
    {
        std::lock_guard lock(impl_->mutex);
        if (Impl::Held* h = impl_->find_held(path);
            h && h->conn && h->generation == connection_cache::generation()) {
            // Checked when the hold began.
            found = std::move(h->conn);
            h->out = found.get();
            found->set_busy_timeout(kBusyTimeout);
            return found;
        }
        auto& entries = impl_->entries;
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (it->path == path) {
                found = std::move(it->conn);
                entries.erase(std::next(it).base());
                break;
            }
        }
    }
    if (!found) return nullptr;
    // A file removed or replaced under the connection: the path names another database now.
    int moved = 1;
    if (sqlite3_file_control(found->handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) !=
        SQLITE_OK) {
        return nullptr;  // closed
    }
    if (moved != 0) {
        // The log beside the path may still be this connection's, and a database opened at the
        // path next would read it as its own: it is emptied first (into the old file, which
        // nobody reads any more). The engine leaves it in place when it closes a moved file.
        sqlite3_wal_checkpoint_v2(found->handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                  nullptr);
        return nullptr;  // closed
    }
    found->set_busy_timeout(kBusyTimeout);
    return found;
}

void connection_cache::give_back(const std::string& path, std::unique_ptr<connection> conn,
                                 uint64_t generation) {
    std::unique_ptr<connection> closing;  // closed after the lock
    std::lock_guard lock(impl_->mutex);
    Impl::Held* h = impl_->find_held(path);
    const bool intoHold = h && !h->conn && h->out == conn.get();
    if (!Impl::keepable(conn.get(), generation, intoHold)) {
        if (intoHold) h->out = nullptr;
        closing = std::move(conn);
        return;
    }
    if (intoHold) {
        h->conn = std::move(conn);
        h->out = nullptr;
        return;
    }
    impl_->keep(path, std::move(conn), closing);
}

connection* connection_cache::held_in(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    Impl::Held* h = impl_->find_held(path);
    return h && h->generation == connection_cache::generation() ? h->conn.get() : nullptr;
}

bool connection_cache::held(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    for (const Impl::Held& h : impl_->held) {
        if (h.path == path) return true;
    }
    return false;
}

bool connection_cache::hold(const std::string& path, std::unique_ptr<connection> conn,
                            uint64_t generation) {
    if (!Impl::keepable(conn.get(), generation)) return false;  // closed here
    std::lock_guard lock(impl_->mutex);
    if (impl_->find_held(path) != nullptr) return false;
    impl_->held.push_back({path, std::move(conn), generation});
    return true;
}

void connection_cache::release(const std::string& path) {
    std::unique_ptr<connection> conn;
    uint64_t generation = 0;
    {
        std::lock_guard lock(impl_->mutex);
        auto& held = impl_->held;
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (it->path != path) continue;
            conn = std::move(it->conn);
            generation = it->generation;
            held.erase(it);
            break;
        }
    }
    // Out (a connection outlived the hold) or dropped: the cache gets it when it comes back.
    if (conn) {
        conn->end_snapshot();
        give_back(path, std::move(conn), generation);
    }
}

void connection_cache::close_all() {
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard lock(registry().mutex);
    for (connection_cache* cache : registry().caches) {
        std::lock_guard entriesLock(cache->impl_->mutex);
        cache->impl_->entries.clear();
        // A held connection that is out is closed when it comes back (its generation is old).
        for (Impl::Held& h : cache->impl_->held) h.conn.reset();
    }
}

}  // namespace db::sqlite
