/*
 * Once a second a background thread reads a running count of closures and, after enough of them,
 * returns freed heap memory to the system, preferably once closing has paused.
 */
#include "Http/MemoryTrimmer.h"

#include <malloc.h>

namespace Http {

MemoryTrimmer::MemoryTrimmer(std::function<std::uint64_t()> closed, std::function<void()> trim)
    : closed_(std::move(closed)),
      trim_(trim ? std::move(trim) : [] { malloc_trim(0); }),
      lastTrim_(std::chrono::steady_clock::now()) {}

MemoryTrimmer::~MemoryTrimmer() { Stop(); }

void MemoryTrimmer::Start() {
    if (thread_.joinable()) return;
    // Closures before the start count towards no burst; these fields are set before the thread
    // that uses them exists.
    seen_ = trimmedAt_ = closed_();
    lastTrim_ = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
    }
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
            // Unlocked, so Stop can set the flag during a trim; the wait tests it again before
            // sleeping.
            lock.unlock();
            Look(std::chrono::steady_clock::now());
            lock.lock();
        }
    });
}

void MemoryTrimmer::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool MemoryTrimmer::Look(std::chrono::steady_clock::time_point now) {
    const std::uint64_t closed = closed_();
    const bool quiet = closed == seen_;
    seen_ = closed;
    if (closed - trimmedAt_ < kBurst) return false;
    // While closures continue, a trim waits until kLongestWait has passed since the last one.
    if (!quiet && now - lastTrim_ < kLongestWait) return false;
    trim_();
    trimmedAt_ = closed;
    lastTrim_ = now;
    return true;
}

}  // namespace Http
