#include "common/WorkQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 10s;  // bound of every wait on a worker

// Counts the tasks that ran and the tasks destroyed, run or not.
struct Tally {
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
};

// A task that counts itself; it carries a guard whose destructor counts its destruction, as a
// task that must answer for itself when it is dropped would.
Common::WorkQueue::Task Counted(Tally& tally, std::chrono::milliseconds work = 0ms) {
    struct Guard {
        Tally* tally;
        ~Guard() { ++tally->destroyed; }
    };
    auto guard = std::make_shared<Guard>(&tally);
    return [guard, work] {
        ++guard->tally->ran;
        if (work > 0ms) std::this_thread::sleep_for(work);  // the task's own work, not a wait
    };
}

// Occupies the single worker of a queue until Open; returns once the worker has taken it.
class Gate {
public:
    explicit Gate(Common::WorkQueue& queue) {
        std::promise<void> started;
        auto taken = started.get_future();
        EXPECT_TRUE(
            queue.TryPost([this, s = std::make_shared<std::promise<void>>(std::move(started))] {
                s->set_value();
                open_.wait();
            }));
        EXPECT_EQ(taken.wait_for(kWait), std::future_status::ready);
    }
    void Open() { gate_.set_value(); }

private:
    std::promise<void> gate_;
    std::shared_future<void> open_ = gate_.get_future().share();
};

TEST(WorkQueueTest, FullQueueRefusesAtOnceAndEveryTaskRunsOnce) {
    mvtest::LogCapture logs;
    Tally tally;
    Common::WorkQueue queue("unit", 1, 2);
    Gate gate(queue);
    EXPECT_TRUE(queue.TryPost(Counted(tally)));
    EXPECT_TRUE(queue.TryPost(Counted(tally)));
    EXPECT_FALSE(queue.TryPost(Counted(tally))) << "two wait already";
    EXPECT_FALSE(queue.TryPost(nullptr));
    EXPECT_EQ(tally.destroyed, 1) << "the refused task is gone without having run";
    gate.Open();
    EXPECT_EQ(queue.Stop(Clock::now() + kWait), 0u);
    EXPECT_EQ(tally.ran, 2);
    EXPECT_EQ(tally.destroyed, 3);
    EXPECT_FALSE(queue.TryPost(Counted(tally))) << "stopped";
    EXPECT_EQ(queue.Stop(Clock::now() + kWait), 0u) << "a second stop finds nothing";
    EXPECT_EQ(Common::WorkQueue("none asked", 0, 1).Threads(), 1u);
}

TEST(WorkQueueTest, StopDrainsWhatWaitsUntilTheDeadline) {
    mvtest::LogCapture logs;
    Tally tally;
    Common::WorkQueue queue("unit", 1, 10);
    Gate gate(queue);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(queue.TryPost(Counted(tally)));
    gate.Open();
    EXPECT_EQ(queue.Stop(Clock::now() + kWait), 0u);
    EXPECT_EQ(tally.ran, 5) << "all ran before Stop returned";
    EXPECT_EQ(tally.destroyed, 5);
    EXPECT_EQ(logs.Error(), "");
}

TEST(WorkQueueTest, StopDropsWhatStillWaitsAtTheDeadline) {
    mvtest::LogCapture logs;
    Tally tally;
    Common::WorkQueue queue("unit", 1, 100);
    // 50 tasks of 20 ms each are a second of work; the deadline allows a tenth of it.
    constexpr int kTasks = 50;
    for (int i = 0; i < kTasks; ++i) EXPECT_TRUE(queue.TryPost(Counted(tally, 20ms)));
    const auto started = Clock::now();
    const size_t dropped = queue.Stop(started + 100ms);
    EXPECT_LT(Clock::now() - started, 900ms);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(tally.ran + static_cast<int>(dropped), kTasks) << "each ran or was dropped";
    EXPECT_EQ(tally.destroyed, kTasks) << "dropped tasks are destroyed unrun";
    EXPECT_NE(logs.Error().find("WorkQueue unit: " + std::to_string(dropped) +
                                " waiting tasks dropped at stop"),
              std::string::npos)
        << logs.Error();
    EXPECT_FALSE(queue.TryPost(Counted(tally)));
}

TEST(WorkQueueTest, ThrowingTaskIsLoggedAndItsWorkerGoesOn) {
    mvtest::LogCapture logs;
    Common::WorkQueue queue("unit", 1, 10);
    std::promise<void> after;
    auto done = after.get_future();
    EXPECT_TRUE(queue.TryPost([] { throw std::runtime_error("smtp refused"); }));
    EXPECT_TRUE(queue.TryPost([] { throw 7; }));
    EXPECT_TRUE(queue.TryPost([&after] { after.set_value(); }));
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready) << "the one worker went on";
    queue.Stop(Clock::now() + kWait);
    const std::string errors = logs.Error();
    EXPECT_EQ(mvtest::CountOf(errors, "WorkQueue unit task failed: smtp refused\n"), 1u) << errors;
    EXPECT_EQ(mvtest::CountOf(errors, "WorkQueue unit task failed: unknown exception\n"), 1u)
        << errors;
}

}  // namespace
