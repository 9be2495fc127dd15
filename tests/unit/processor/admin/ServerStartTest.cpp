#include "processor/admin/ServerStart.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono;

// Both moments are taken when the program loads: before any test runs, after the process began,
// and they describe the same instant on their two clocks.
TEST(ServerStart, RecordedOnceAtLoad) {
    const auto system = Processor::ServerStartedAtSystem;
    const auto steady = Processor::ServerStartedAtSteady;
    EXPECT_NE(system.time_since_epoch().count(), 0);
    EXPECT_NE(steady.time_since_epoch().count(), 0);
    EXPECT_LE(system, system_clock::now());
    EXPECT_LE(steady, steady_clock::now());
    const auto sinceSystem = system_clock::now() - system;
    const auto sinceSteady = steady_clock::now() - steady;
    EXPECT_LT(sinceSteady, minutes(5));
    EXPECT_LT(abs(duration_cast<milliseconds>(sinceSystem - sinceSteady)), seconds(1));
    EXPECT_EQ(Processor::ServerStartedAtSystem, system);
    EXPECT_EQ(Processor::ServerStartedAtSteady, steady);
}

}  // namespace
