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

uint64_t WorkTimer::Overruns() const {
    std::lock_guard lock(mutex_);
    return overruns_;
}

uint64_t WorkTimer::Ticks() const {
    std::lock_guard lock(mutex_);
    return ticks_;
}

void WorkTimer::Loop() {
    std::unique_lock lock(mutex_);
    // The first tick runs at once; each later one a period after the start of the one before,
    // so the time the jobs take does not stretch the period.
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
        // A stop request wakes the wait at once, so shutdown never waits a whole tick.
        if (wake_.wait_until(lock, next, [this] { return stop_; })) break;
        ++ticks_;
        const uint64_t tick = ticks_;
        // The jobs call into the core and the databases: never under the lock.
        lock.unlock();
        const auto began = std::chrono::steady_clock::now();
        next = began + tick_;
        if (staleCleanup_ && tick % kStaleCleanupTicks == 0)
            Common::RunGuarded("WorkTimer stale cleanup", staleCleanup_);
        if (tick % kUpdateCheckTicks == 0) {
            Common::RunGuarded("WorkTimer update check", [this] { CheckUpdates(); });
            if (conferenceJobs_) Common::RunGuarded("WorkTimer conference jobs", conferenceJobs_);
            if (contentJobs_) Common::RunGuarded("WorkTimer content jobs", contentJobs_);
        }
        const auto took = std::chrono::steady_clock::now() - began;
        const bool overran = took > tick_;
        if (overran) {
            Common::GetLogger(Common::kSystemLogger)
                ->warn("WorkTimer :: Tick {0:d} took {1:d} ms, longer than its period", tick,
                       std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        }
        // The ticks an overrun took are not made up: the next comes a whole period later.
        if (overran) next = std::chrono::steady_clock::now() + tick_;
        lock.lock();
        if (overran) ++overruns_;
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
