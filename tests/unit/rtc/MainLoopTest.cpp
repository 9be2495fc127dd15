#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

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

}  // namespace
