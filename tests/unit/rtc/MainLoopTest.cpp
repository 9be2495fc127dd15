#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <future>
#include <thread>
#include <stdexcept>
#include <string>

#include "rtc/Global.h"
#include "rtc/MainLoop.h"
#include "support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using rtc::impl::MainLoop;

// Posted tasks run guarded: each that throws costs one "Error" line, and the loop runs the next.
// Each task posts the next before it throws, so the last one runs only if the loop outlived both.
TEST(MainLoopTest, ThrowingTasksAreLoggedAndTheLoopGoesOn) {
    mvtest::LogCapture logs;
    std::promise<void> reached;
    MainLoop::Get().post([&] {
        MainLoop::Get().post([&] {
            MainLoop::Get().post([&] { reached.set_value(); });
            throw 3;
        });
        throw std::runtime_error("agent gone");
    });
    ASSERT_EQ(reached.get_future().wait_for(10s), std::future_status::ready);
    const std::string errors = logs.Error();
    EXPECT_EQ(mvtest::LogCapture::CountLines(errors, "rtc main loop task failed: agent gone\n"), 1u)
        << errors;
    EXPECT_EQ(mvtest::LogCapture::CountLines(errors, "rtc main loop task failed: unknown exception\n"), 1u)
        << errors;
    EXPECT_EQ(mvtest::LogCapture::CountLines(errors, "\n"), 2u) << errors;
}

// Synchronize waits out a callback already running on the layer's thread, and returns at once
// when the layer's thread calls it itself.
TEST(MainLoopTest, SynchronizeWaitsForRunningCallbacks) {
    std::promise<void> started;
    std::atomic<bool> finished{false};
    MainLoop::Get().post([&] {
        started.set_value();
        std::this_thread::sleep_for(200ms);
        finished = true;
    });
    started.get_future().wait();
    rtc::Synchronize();
    EXPECT_TRUE(finished.load());

    std::promise<bool> inner;
    MainLoop::Get().post([&] {
        rtc::Synchronize();
        inner.set_value(true);
    });
    auto f = inner.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "Synchronize deadlocked on the loop";
}

}  // namespace
