#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <future>
#include <thread>
#include <stdexcept>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtc/Global.h"
#include "rtc/MainLoop.h"
#include "rtc/PeerConnection.h"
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

// Synchronize waits out a callback already running on the loop's thread, and returns at once
// when a loop's thread calls it itself (it never waits across loops).
void ExpectSynchronizeWaitsFor(MainLoop& loop) {
    std::promise<void> started;
    std::atomic<bool> finished{false};
    loop.post([&] {
        started.set_value();
        std::this_thread::sleep_for(200ms);
        finished = true;
    });
    started.get_future().wait();
    rtc::Synchronize();
    EXPECT_TRUE(finished.load());

    std::promise<void> inner;
    loop.post([&] {
        rtc::Synchronize();
        inner.set_value();
    });
    ASSERT_EQ(inner.get_future().wait_for(5s), std::future_status::ready)
        << "Synchronize deadlocked on the loop";
}

TEST(MainLoopTest, SynchronizeWaitsForRunningCallbacks) {
    ExpectSynchronizeWaitsFor(MainLoop::Get());
}

// Restores the default number of loops when a test ends.
struct LoopCountGuard {
    ~LoopCountGuard() { rtc::SetLoopCount(0); }
};

std::map<MainLoop*, int> PeersPerLoop() {
    std::map<MainLoop*, int> out;
    MainLoop::ForEachStarted([&](MainLoop& loop) { out[&loop] = loop.peers(); });
    return out;
}

TEST(MainLoopTest, LoopCountIsClampedAndZeroRestoresTheDefault) {
    LoopCountGuard guard;
    struct Row {
        unsigned set, expected;
    };
    const unsigned byDefault = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    const std::vector<Row> rows = {{1, 1}, {8, 8}, {64, 64}, {65, 64}, {1000, 64}, {0, byDefault}};
    for (const auto& row : rows) {
        rtc::SetLoopCount(row.set);
        EXPECT_EQ(rtc::LoopCount(), row.expected) << row.set;
    }
}

// New peer connections go to the least loaded of the configured loops, each its own thread;
// closing them gives their place back.
TEST(MainLoopTest, PeerConnectionsAreSpreadOverTheConfiguredLoops) {
    LoopCountGuard guard;
    rtc::SetLoopCount(3);
    rtc::Synchronize();
    const auto before = PeersPerLoop();
    rtc::Configuration config;
    config.bindAddress = "127.0.0.1";
    std::vector<std::unique_ptr<rtc::PeerConnection>> peers;
    for (int i = 0; i < 6; ++i) peers.push_back(std::make_unique<rtc::PeerConnection>(config));
    auto after = PeersPerLoop();
    int added = 0, low = 1 << 30, high = 0;
    std::vector<GMainContext*> contexts;
    for (auto& [loop, count] : after) {
        added += count - (before.count(loop) ? before.at(loop) : 0);
        contexts.push_back(loop->context());
        low = std::min(low, count);
        high = std::max(high, count);
    }
    EXPECT_EQ(added, 6);
    ASSERT_EQ(after.size(), 3u) << "the three loops run, and no more";
    EXPECT_LE(high - low, 1) << "the peers are not spread evenly";
    EXPECT_NE(contexts[0], contexts[1]);
    EXPECT_NE(contexts[1], contexts[2]);

    // With one loop, the next peer goes to the first loop whatever the others carry.
    rtc::SetLoopCount(1);
    const int firstBefore = MainLoop::Get().peers();
    peers.push_back(std::make_unique<rtc::PeerConnection>(config));
    EXPECT_EQ(MainLoop::Get().peers(), firstBefore + 1);

    // Closed connections are released once the loops have torn them down.
    for (auto& p : peers) p->close();
    peers.clear();
    rtc::Synchronize();
    rtc::Synchronize();
    int total = 0, totalBefore = 0;
    for (auto& [loop, count] : PeersPerLoop()) total += count;
    for (auto& [loop, count] : before) totalBefore += count;
    EXPECT_EQ(total, totalBefore);
}

// Synchronize waits for what every loop is running, not only the first.
TEST(MainLoopTest, SynchronizeWaitsForEveryLoop) {
    LoopCountGuard guard;
    rtc::SetLoopCount(2);
    rtc::Configuration config;
    config.bindAddress = "127.0.0.1";
    // Two peers make sure that both loops are started.
    rtc::PeerConnection a(config), b(config);
    std::vector<MainLoop*> loops;
    MainLoop::ForEachStarted([&](MainLoop& loop) { loops.push_back(&loop); });
    ASSERT_GE(loops.size(), 2u);
    ExpectSynchronizeWaitsFor(*loops.back());
}

}  // namespace
