#include "common/BurstScope.h"

namespace Common {

namespace {

struct Pending {
    bool open = false;
    size_t count = 0;
    BurstFlusher* flushers[8] = {};
};

thread_local Pending tPending;

}  // namespace

BurstScope::BurstScope() noexcept {
    static_assert(kMaxFlushers == sizeof(Pending::flushers) / sizeof(Pending::flushers[0]));
    if (tPending.open) return;
    tPending.open = true;
    outer_ = true;
}

BurstScope::~BurstScope() {
    if (!outer_) return;
    // A flusher may defer again while it runs (its room refills): closed first, that work
    // happens at once instead of being lost.
    Pending& p = tPending;
    p.open = false;
    for (size_t i = 0; i < p.count; ++i) p.flushers[i]->FlushBurst();
    p.count = 0;
}

bool BurstScope::Open() noexcept { return tPending.open; }

bool BurstScope::Defer(BurstFlusher& flusher) noexcept {
    Pending& p = tPending;
    if (!p.open) return false;
    for (size_t i = 0; i < p.count; ++i)
        if (p.flushers[i] == &flusher) return true;
    if (p.count == kMaxFlushers) return false;
    p.flushers[p.count++] = &flusher;
    return true;
}

}  // namespace Common
