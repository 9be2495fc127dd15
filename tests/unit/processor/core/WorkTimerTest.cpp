#include "processor/core/WorkTimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "support/FakeProcessor.h"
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
    EXPECT_NE(logs.Error().find("WorkTimer::CheckUpdates skipped: boom"), std::string::npos);
}

}  // namespace
