#include "processor/core/WorkTimer.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "common/Logger.h"
#include "common/RunGuarded.h"
#include "processor/IProcessor.h"

namespace Processor {

WorkTimer::WorkTimer(IProcessor& processor, ClientContainer& clients,
                     ConferenceContainer& conferences, std::chrono::milliseconds tick)
    : tick_(tick), processor_(processor), clients_(clients), conferences_(conferences) {}

WorkTimer::~WorkTimer() { Stop(); }

void WorkTimer::Start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ =
        std::thread([this] { Common::RunGuardedThread("WorkTimer thread", [this] { Loop(); }); });
}

void WorkTimer::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool WorkTimer::IsRunning() const {
    std::lock_guard lock(mutex_);
    return thread_.joinable() && !stop_;
}

uint64_t WorkTimer::Ticks() const {
    std::lock_guard lock(mutex_);
    return ticks_;
}

void WorkTimer::Loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // A stop request wakes the wait at once, so shutdown never waits a whole tick.
        if (wake_.wait_for(lock, tick_, [this] { return stop_; })) break;
        ++ticks_;
        if (staleCleanup_ && ticks_ % kStaleCleanupTicks == 0) {
            lock.unlock();  // the cleanup calls into the core and may take a while
            Common::RunGuarded("WorkTimer stale cleanup", staleCleanup_);
            lock.lock();
        }
        if (ticks_ % kUpdateCheckTicks == 0) {
            lock.unlock();
            Common::RunGuarded("WorkTimer update check", [this] { CheckUpdates(); });
            lock.lock();
        }
        // TODO(core): periodic tasks of the conference subsystem run here, outside the lock.
    }
}

void WorkTimer::CheckUpdates() {
    const auto now = std::chrono::steady_clock::now();
    if (lastUpdateCheck_ && now - *lastUpdateCheck_ <= kUpdateCheckInterval) return;
    lastUpdateCheck_ = now;
    // The core logs a failed database step as such and returns; the next try is within the hour.
    processor_.CheckUpdates();
}

}  // namespace Processor
