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
    // Taken only for a moment by the owning thread, or by close_all on another.
    std::mutex mutex;
    std::vector<Entry> entries;  // guarded by mutex; the most recently given back last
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
}

uint64_t connection_cache::generation() { return g_generation.load(std::memory_order_acquire); }

std::unique_ptr<connection> connection_cache::take(const std::string& path) {
    std::unique_ptr<connection> found;
    {
        std::lock_guard lock(impl_->mutex);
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
    if (!conn || !conn->is_ok() || conn->in_transaction() || conn->statements_in_use() ||
        generation != connection_cache::generation()) {
        return;  // closed here
    }
    std::unique_ptr<connection> oldest;
    std::lock_guard lock(impl_->mutex);
    auto& entries = impl_->entries;
    entries.push_back({path, std::move(conn)});
    if (entries.size() > kMaxPerThread) {
        oldest = std::move(entries.front().conn);
        entries.erase(entries.begin());
    }
}

void connection_cache::close_all() {
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard lock(registry().mutex);
    for (connection_cache* cache : registry().caches) {
        std::lock_guard entriesLock(cache->impl_->mutex);
        cache->impl_->entries.clear();
    }
}

}  // namespace db::sqlite
