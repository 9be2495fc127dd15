/*
 * Caches each user's token floor in one process-wide map over the clients table. Get answers from
 * the map and falls back to the database, Known looks at the map alone, and both Get and Raise
 * store through Keep. EndIssuedTokens changes the database only, so Raise has to follow its
 * commit.
 */
#include "processor/core/TokenFloors.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"

namespace Processor::TokenFloors {
namespace {

// Only ids of tokens this server signed reach here, so the map holds at most one entry per user.
struct Floors {
    std::shared_mutex mutex;
    std::unordered_map<int64_t, int64_t> byUser;  // guarded by mutex
};

Floors& Shared() {
    static Floors floors;
    return floors;
}

// Merges by maximum, so the order of racing callers doesn't matter: keeping 200 and then a stale
// 100 leaves 200.
void Keep(int64_t userId, int64_t floor) {
    Floors& f = Shared();
    std::unique_lock lock(f.mutex);
    auto [it, added] = f.byUser.emplace(userId, floor);
    if (!added) it->second = std::max(it->second, floor);
}

}  // namespace

bool Get(db::connection& conn, int64_t userId, int64_t& floor) {
    Floors& f = Shared();
    {
        std::shared_lock lock(f.mutex);
        if (const auto it = f.byUser.find(userId); it != f.byUser.end()) {
            floor = it->second;
            return true;
        }
    }
    const auto stored =
        db::scalar<int64_t>(conn, "select tokens_valid_after from clients where id = ?", userId);
    // A failed read caches nothing, so the next call tries again. A successful read without a
    // value is kept as 0.
    if (!stored) return false;
    Keep(userId, stored.has_value() ? *stored : 0);
    std::shared_lock lock(f.mutex);
    // Read back from the map, since a concurrent Raise may have stored a higher floor than the row
    // held. Keep has made the entry and nothing erases entries, so operator[] inserts nothing
    // under the shared lock.
    floor = f.byUser[userId];
    return true;
}

int64_t Known(int64_t userId) {
    Floors& f = Shared();
    std::shared_lock lock(f.mutex);
    const auto it = f.byUser.find(userId);
    return it == f.byUser.end() ? 0 : it->second;
}

void Raise(int64_t userId, int64_t floor) { Keep(userId, floor); }

db::result EndIssuedTokens(db::connection& conn, int64_t userId, int64_t now) {
    db::result r = db::exec(conn, "update clients set tokens_valid_after = ? where id = ?", now,
                            userId);
    if (r) r = db::exec(conn, "delete from refresh_tokens where client_id = ?", userId);
    // A reset link mailed before the new password cannot replace it afterwards.
    if (r) {
        r = db::exec(conn,
                     "update password_reset_tokens set used_at = ? where client_id = ? and "
                     "used_at is null",
                     now, userId);
    }
    return r;
}

}  // namespace Processor::TokenFloors
