#pragma once

#include <cstddef>

namespace Common {

// Work that may wait until the thread has handled the burst of datagrams it is on.
// Implemented by code that gathers sends (to leave in one system call) while a receive thread
// delivers the datagrams of one receive call.
class BurstFlusher {
public:
    // Runs when the burst's scope closes (or earlier, when the flusher runs out of room). Must
    // not throw.
    virtual void FlushBurst() noexcept = 0;

protected:
    ~BurstFlusher() = default;
};

// Marks, on the current thread, the delivery of one received burst. Code below may put work
// off to the scope's end with Defer; the scope runs it when it closes, in the order it was put
// off. Scopes do not nest: an inner one changes nothing. Lives on one thread's stack, allocates
// nothing.
class BurstScope {
public:
    BurstScope() noexcept;
    ~BurstScope();
    BurstScope(const BurstScope&) = delete;
    BurstScope& operator=(const BurstScope&) = delete;

    // Whether a scope is open on this thread.
    static bool Open() noexcept;
    // Has `flusher` run when the open scope closes (once, however often it is deferred).
    // False when no scope is open on this thread, or too many flushers wait already: the
    // caller then does its work at once.
    static bool Defer(BurstFlusher& flusher) noexcept;

private:
    static constexpr size_t kMaxFlushers = 8;
    bool outer_ = false;
};

}  // namespace Common
