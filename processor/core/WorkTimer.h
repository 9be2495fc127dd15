#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace Processor {

class IProcessor;
class ClientContainer;
class ConferenceContainer;

// The core's periodic work thread: one tick every 250 ms. Owned by the core, which it must not
// outlive; the destructor stops and joins the thread. Every 5th tick ends expired stale
// sessions; every 33rd runs the update check, then the conference jobs (schedules and
// auto-connect conferences), then the stored content jobs (unfinished uploads past their time).
//
// The first tick runs at once, and each next one a period after the start of the one before.
// Ticks never stack: a tick that overruns the period is logged as a warning on "System" and the
// next one comes a whole period after it ends, the missed ones not made up. The jobs only queue
// outside calls (update check, pushes) and keep database reads short.
//
// Each task runs inside Common::RunGuarded: one that throws costs one "Error" line and that
// turn of the task, and the timer goes on. Should the loop itself fail, the thread ends with
// one "Error" line saying so.
class WorkTimer {
public:
    static constexpr int kTickMs = 250;
    // The update check is tried every this many ticks, and runs at most once an hour.
    static constexpr uint64_t kUpdateCheckTicks = 33;
    static constexpr std::chrono::seconds kUpdateCheckInterval{3600};

    // tick: the time between two ticks; tests shorten it.
    WorkTimer(IProcessor& processor, ClientContainer& clients, ConferenceContainer& conferences,
              std::chrono::milliseconds tick = std::chrono::milliseconds(kTickMs));
    ~WorkTimer();
    WorkTimer(const WorkTimer&) = delete;
    WorkTimer& operator=(const WorkTimer&) = delete;

    // Called every 5th tick (1.25 s) on the timer's thread to end expired stale sessions. Set
    // before Start.
    void SetStaleCleanup(std::function<void()> cleanup) { staleCleanup_ = std::move(cleanup); }
    static constexpr uint64_t kStaleCleanupTicks = 5;
    // Called every kUpdateCheckTicks ticks, after the update check, on the timer's thread: the
    // conference schedules and auto-connects. Set before Start.
    void SetConferenceJobs(std::function<void()> jobs) { conferenceJobs_ = std::move(jobs); }
    // Called every kUpdateCheckTicks ticks, after the conference jobs, on the timer's thread:
    // the stored content's periodic clean-up. Set before Start.
    void SetContentJobs(std::function<void()> jobs) { contentJobs_ = std::move(jobs); }
    uint64_t Overruns() const;
    // Starts the thread; a second call does nothing.
    void Start();
    // Stops and joins the thread; safe to call more than once.
    void Stop();
    bool IsRunning() const;
    uint64_t Ticks() const;

private:
    void Loop();
    // Calls the core's CheckUpdates when more than an hour has passed since the last call;
    // runs on the timer thread without the lock. The core only queues the request.
    void CheckUpdates();

    const std::chrono::milliseconds tick_;
    IProcessor& processor_;
    ClientContainer& clients_;
    ConferenceContainer& conferences_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;                                                     // guarded by mutex_
    uint64_t ticks_ = 0;                                                    // guarded by mutex_
    std::optional<std::chrono::steady_clock::time_point> lastUpdateCheck_;  // timer thread only
    std::function<void()> staleCleanup_;    // set before the thread starts
    std::function<void()> conferenceJobs_;  // set before the thread starts
    std::function<void()> contentJobs_;     // set before the thread starts
    uint64_t overruns_ = 0;                 // guarded by mutex_
    std::thread thread_;
};

}  // namespace Processor
