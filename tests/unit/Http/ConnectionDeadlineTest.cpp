// The connection's single deadline timer: it ends the connection when the earliest stored
// deadline passes, not before and not long after, however the deadlines moved meanwhile, and
// never once they are cleared or the connection is gone.
#include "Http/ConnectionDeadline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// How late a deadline may end the connection on a loaded machine (a test run at the lowest
// priority beside benchmarks); the cases that re-arm sooner differ from a timer left alone by
// more than this.
constexpr Ms kLateness = 400ms;

struct Owner : std::enable_shared_from_this<Owner> {
    explicit Owner(net::io_context& ioc) : deadline(ioc.get_executor()) {}
    void on_deadline() {
        ++calls;
        ended = Clock::now();
    }
    Http::connection_deadline deadline;
    int calls = 0;
    std::optional<Clock::time_point> ended;
};

// One change of the deadlines, `at` after the start.
struct Step {
    Ms at;
    std::function<void(Owner&)> apply;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    std::optional<Ms> ends_at;  // none: the connection must not be ended
    bool read_expired;
    bool write_expired;
};

auto read_in(Ms d) {
    return [d](Owner& o) { o.deadline.read_within(o, d); };
}
auto write_in(Ms d) {
    return [d](Owner& o) { o.deadline.write_within(o, d); };
}
auto both_in(Ms d) {
    return [d](Owner& o) { o.deadline.both_within(o, d); };
}

TEST(ConnectionDeadline, EndsTheConnectionAtTheEarliestStoredDeadline) {
    const std::vector<Case> cases = {
        {"read", {{0ms, read_in(200ms)}}, 200ms, true, false},
        {"write", {{0ms, write_in(200ms)}}, 200ms, false, true},
        {"both", {{0ms, both_in(200ms)}}, 200ms, true, true},
        // Moved later while armed: the timer fires early, finds it moved, and waits again.
        {"moved later", {{0ms, read_in(100ms)}, {60ms, read_in(300ms)}}, 360ms, true, false},
        {"moved later twice",
         {{0ms, read_in(100ms)}, {50ms, read_in(100ms)}, {120ms, read_in(100ms)}},
         220ms, true, false},
        // Moved sooner: the timer is re-armed for the sooner time.
        {"moved sooner", {{0ms, read_in(1200ms)}, {50ms, read_in(100ms)}}, 150ms, true, false},
        // A write within a longer read wait: whichever passes first ends it.
        {"write first", {{0ms, read_in(1200ms)}, {20ms, write_in(100ms)}}, 120ms, false, true},
        {"write done, read runs on",
         {{0ms, read_in(300ms)},
          {10ms, write_in(50ms)},
          {30ms, [](Owner& o) { o.deadline.clear_write(); }}},
         300ms, true, false},
        {"read cleared", {{0ms, read_in(100ms)}, {50ms, [](Owner& o) { o.deadline.clear_read(); }}},
         std::nullopt, false, false},
        {"all cleared",
         {{0ms, both_in(100ms)}, {50ms, [](Owner& o) { o.deadline.clear(); }}},
         std::nullopt, false, false},
        {"cleared, then set again",
         {{0ms, read_in(100ms)},
          {50ms, [](Owner& o) { o.deadline.clear(); }},
          {150ms, read_in(100ms)}},
         250ms, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::io_context ioc(1);
        auto owner = std::make_shared<Owner>(ioc);
        const auto start = Clock::now();
        std::vector<std::unique_ptr<net::steady_timer>> steps;
        for (const auto& step : c.steps) {
            steps.push_back(std::make_unique<net::steady_timer>(ioc, start + step.at));
            steps.back()->async_wait([&owner, &step](const boost::system::error_code& ec) {
                if (!ec) step.apply(*owner);
            });
        }
        const Ms watch = (c.ends_at ? *c.ends_at : c.steps.back().at + 300ms) + 2 * kLateness;
        ioc.run_until(start + watch);

        if (!c.ends_at) {
            EXPECT_EQ(owner->calls, 0);
            continue;
        }
        EXPECT_EQ(owner->calls, 1);
        if (owner->calls != 1) continue;
        const auto took = std::chrono::duration_cast<Ms>(*owner->ended - start);
        EXPECT_GE(took, *c.ends_at) << "ended before its deadline";
        EXPECT_LE(took, *c.ends_at + kLateness) << "ended long after its deadline";
        EXPECT_EQ(owner->deadline.read_expired(), c.read_expired);
        EXPECT_EQ(owner->deadline.write_expired(), c.write_expired);
    }
}

TEST(ConnectionDeadline, ADeadlineDoesNotKeepItsConnectionAlive) {
    net::io_context ioc(1);
    auto owner = std::make_shared<Owner>(ioc);
    owner->deadline.read_within(*owner, 50ms);
    std::weak_ptr<Owner> watch = owner;
    owner.reset();
    EXPECT_TRUE(watch.expired());
    // The cancelled wait runs and touches nothing of the connection that is gone.
    ioc.run_for(150ms);
    EXPECT_TRUE(ioc.stopped());
}

TEST(ConnectionDeadline, SettingAnotherDeadlineAfterExpiryDoesNotEndItAgain) {
    net::io_context ioc(1);
    auto owner = std::make_shared<Owner>(ioc);
    owner->deadline.read_within(*owner, 20ms);
    ioc.run_for(100ms);
    ASSERT_EQ(owner->calls, 1);
    owner->deadline.clear();
    owner->deadline.both_within(*owner, 20ms);
    ioc.restart();
    ioc.run_for(100ms);
    EXPECT_EQ(owner->calls, 1);
    EXPECT_TRUE(owner->deadline.read_expired());
}

}  // namespace
