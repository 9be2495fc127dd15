#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>

namespace Processor {

// The rings the server has passed on and not yet seen withdrawn or expired: which caller
// session (user id and connection number) rang which user. An answer reaches a caller only
// when its sender was rung by that caller session, so that no client can push answers at
// sessions that never called it.
//
// Thread-safe: one mutex held for each whole operation, never across a call out. Bounded: at
// most kMaxRings rings are kept (the oldest is dropped for a new one) and each lasts
// kRingLifetime from its last ring.
class CallRings {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr size_t kMaxRings = 4096;
    static constexpr std::chrono::seconds kRingLifetime{180};

    explicit CallRings(Clock clock = &std::chrono::steady_clock::now);
    CallRings(const CallRings&) = delete;
    CallRings& operator=(const CallRings&) = delete;

    // The caller session rang the callee (again: the ring's life starts over).
    void Ring(int64_t callerId, uint32_t callerConnection, int64_t calleeId);
    // The caller withdrew its ring; nothing when there is none.
    void Withdraw(int64_t callerId, uint32_t callerConnection, int64_t calleeId);
    // Whether the answering user holds a live ring of that caller session. The ring stays, so
    // that the callee's client may answer more than once (ringing, then accepted) until the
    // caller withdraws it or it expires.
    bool WasRung(int64_t callerId, uint32_t callerConnection, int64_t answererId) const;
    // Whether any session of the caller holds a live ring of the callee.
    bool IsRinging(int64_t callerId, int64_t calleeId) const;
    size_t Size() const;

private:
    using Key = std::tuple<int64_t, uint32_t, int64_t>;
    void DropExpired(std::chrono::steady_clock::time_point now);  // mutex_ held

    Clock clock_;
    mutable std::mutex mutex_;
    std::map<Key, std::chrono::steady_clock::time_point> rings_;  // guarded by mutex_; rung at
};

}  // namespace Processor
