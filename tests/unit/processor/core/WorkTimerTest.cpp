#include "processor/core/WorkTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "support/FakeProcessor.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

namespace {

using namespace std::chrono_literals;

// The update check runs on the 33rd tick (about 8 s in); a failing check is logged and the
// timer goes on.
TEST(WorkTimer, RunsTheUpdateCheckOnItsScheduleAndSurvivesItsFailure) {
    mvtest::LogCapture logs;
    mvtest::FakeProcessor core;
    std::promise<uint64_t> called;
    Processor::ClientContainer clients;
    Processor::ConferenceContainer conferences;
    Processor::WorkTimer timer(core, clients, conferences);
    core.on_check_updates = [&] {
        called.set_value(timer.Ticks());
        throw std::runtime_error("boom");
    };
    timer.Start();
    auto future = called.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), Processor::WorkTimer::kUpdateCheckTicks);
    timer.Stop();
    EXPECT_EQ(mvtest::LogCapture::CountLines(logs.Error(), "WorkTimer update check failed: boom\n"), 1u)
        << logs.Error();
}

// The first tick comes as soon as the timer starts, not a period later; the period runs from
// one tick's start to the next, so a job shorter than the period does not stretch it (ten
// periods of 200 ms with a 150 ms stale cleanup on every fifth take 2 s, not 2.3 s).
TEST(WorkTimer, FirstTickAtOnceAndThePeriodKeptFromEachTicksStart) {
    mvtest::FakeProcessor core;
    Processor::ClientContainer clients;
    Processor::ConferenceContainer conferences;
    {
        Processor::WorkTimer timer(core, clients, conferences, 60s);
        timer.Start();
        EXPECT_TRUE(mvtest::Eventually([&] { return timer.Ticks() >= 1; }, 10s, 1ms))
            << "no tick before a whole period passed";
        timer.Stop();
    }
    constexpr auto kTick = 200ms;
    Processor::WorkTimer timer(core, clients, conferences, kTick);
    std::vector<std::chrono::steady_clock::time_point> calls;
    std::promise<void> done;
    timer.SetStaleCleanup([&] {
        calls.push_back(std::chrono::steady_clock::now());
        if (calls.size() == 3) done.set_value();
        if (calls.size() <= 3) std::this_thread::sleep_for(150ms);
    });
    timer.Start();
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    timer.Stop();
    EXPECT_LT(calls[2] - calls[0], 10 * kTick + 140ms) << "the jobs' time was added to the period";
}

// Every periodic task runs guarded: each throw of the stale cleanup costs one "Error" line, and
// the timer keeps ticking and calling it.
TEST(WorkTimer, ThrowingTaskIsLoggedOncePerThrowAndTheTimerGoesOn) {
    mvtest::LogCapture logs;
    mvtest::FakeProcessor core;
    Processor::ClientContainer clients;
    Processor::ConferenceContainer conferences;
    Processor::WorkTimer timer(core, clients, conferences, 1ms);
    struct Throw {
        std::function<void()> fn;
        const char* line;
    };
    const Throw kThrows[] = {
        {[] { throw std::runtime_error("registry gone"); },
         "WorkTimer stale cleanup failed: registry gone\n"},
        {[] { throw std::runtime_error("registry gone"); },
         "WorkTimer stale cleanup failed: registry gone\n"},
        {[] { throw 7; }, "WorkTimer stale cleanup failed: unknown exception\n"},
    };
    constexpr size_t kCount = sizeof(kThrows) / sizeof(kThrows[0]);
    std::atomic<size_t> calls{0};
    std::promise<void> wentOn;
    timer.SetStaleCleanup([&] {
        const size_t n = calls++;
        if (n < kCount) kThrows[n].fn();
        if (n == kCount) wentOn.set_value();
    });
    timer.Start();
    ASSERT_EQ(wentOn.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(timer.IsRunning());
    timer.Stop();
    const std::string errors = logs.Error();
    EXPECT_EQ(mvtest::LogCapture::CountLines(errors, kThrows[0].line), 2u) << errors;
    EXPECT_EQ(mvtest::LogCapture::CountLines(errors, kThrows[2].line), 1u) << errors;
    EXPECT_EQ(mvtest::LogCapture::CountLines(errors, "\n"), kCount) << errors;
}

// The conference jobs run on the update check's ticks. A job slower than the period is logged
// as an overrun, and the ticks it took are not made up afterwards: the next call of the job
// comes a full 33 periods after the slow one returned.
TEST(WorkTimer, ASlowConferenceJobIsLoggedAndTicksDoNotStack) {
    mvtest::LogCapture logs;
    mvtest::FakeProcessor core;
    Processor::ClientContainer clients;
    Processor::ConferenceContainer conferences;
    constexpr auto kTick = 2ms;
    Processor::WorkTimer timer(core, clients, conferences, kTick);
    std::vector<uint64_t> ticks;
    std::vector<std::chrono::steady_clock::time_point> returned, called;
    std::promise<void> done;
    timer.SetConferenceJobs([&] {
        called.push_back(std::chrono::steady_clock::now());
        ticks.push_back(timer.Ticks());
        if (ticks.size() == 1) std::this_thread::sleep_for(50 * kTick);  // overruns
        returned.push_back(std::chrono::steady_clock::now());
        if (ticks.size() == 2) done.set_value();
    });
    timer.Start();
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    timer.Stop();
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[0], Processor::WorkTimer::kUpdateCheckTicks);
    EXPECT_EQ(ticks[1], 2 * Processor::WorkTimer::kUpdateCheckTicks);
    EXPECT_GE(called[1] - returned[0], 33 * kTick) << "the slow tick's time was not made up";
    EXPECT_GE(timer.Overruns(), 1u);
    EXPECT_GE(mvtest::LogCapture::CountLines(logs.System(), "longer than its period"), 1u)
        << logs.System();
}

}  // namespace
