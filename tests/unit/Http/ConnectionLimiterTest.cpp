#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "Http/ConnectionLimiter.h"
#include "support/ManualClock.h"

namespace {

using Http::ConnectionLimiter;
using Admission = ConnectionLimiter::Admission;
constexpr auto kOk = Admission::kAdmitted;
constexpr auto kTotal = Admission::kTotalFull;
constexpr auto kAddress = Admission::kAddressFull;

boost::asio::ip::address ip(const std::string& text) { return boost::asio::ip::make_address(text); }

TEST(ConnectionLimiter, AdmitsUpToTheLimits) {
    struct Case {
        const char* name;
        ConnectionLimiter::Limits limits;
        std::vector<std::string> peers;  // connections opened in this order, all kept open
        std::vector<Admission> expected;
    };
    const Case cases[] = {
        {"per address",
         {10, 2},
         {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2"},
         {kOk, kOk, kAddress, kOk}},
        {"an IPv4-mapped IPv6 peer is the IPv4 peer",
         {10, 2},
         {"10.0.0.1", "::ffff:10.0.0.1", "10.0.0.1", "::ffff:10.0.0.1"},
         {kOk, kOk, kAddress, kAddress}},
        {"an IPv4-compatible address is another peer",
         {10, 1},
         {"10.0.0.1", "::10.0.0.1"},
         {kOk, kOk}},
        {"IPv6 peers of other /64s apart",
         {10, 1},
         {"2001:db8:0:1::1", "2001:db8:0:2::1", "2001:db8:0:1::1"},
         {kOk, kOk, kAddress}},
        {"the addresses of one IPv6 /64 are one peer",
         {10, 2},
         {"2001:db8:0:1::1", "2001:db8:0:1:ffff:ffff:ffff:ffff", "2001:db8:0:1:a::7",
          "2001:db8:0:2::1"},
         {kOk, kOk, kAddress, kOk}},
        {"IPv4 peers stay whole beside the IPv6 loopback /64",
         {10, 1},
         {"::1", "127.0.0.1", "127.0.0.2", "::2"},
         {kOk, kOk, kOk, kAddress}},
        {"the total over all peers",
         {3, 2},
         {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"},
         {kOk, kOk, kOk, kTotal}},
        {"the total is named when both are reached",
         {2, 2},
         {"10.0.0.1", "10.0.0.1", "10.0.0.1"},
         {kOk, kOk, kTotal}},
        {"no limit per address",
         {3, 0},
         {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1"},
         {kOk, kOk, kOk, kTotal}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionLimiter limiter(c.limits);
        std::vector<ConnectionLimiter::Slot> open;
        for (std::size_t i = 0; i < c.peers.size(); ++i) {
            ConnectionLimiter::Slot slot;
            EXPECT_EQ(limiter.TryAcquire(ip(c.peers[i]), slot), c.expected[i]) << i;
            EXPECT_EQ(static_cast<bool>(slot), c.expected[i] == kOk) << i;
            if (slot) open.push_back(std::move(slot));
        }
        EXPECT_EQ(limiter.Open(), open.size());
        open.clear();
        EXPECT_EQ(limiter.Open(), 0u);
        for (const std::string& peer : c.peers) EXPECT_EQ(limiter.OpenFrom(ip(peer)), 0u);
    }
}

TEST(ConnectionLimiter, SlotGivesItsPlaceBackOnce) {
    ConnectionLimiter limiter({2, 1});
    const auto peer = ip("192.0.2.7");
    ConnectionLimiter::Slot first;
    ASSERT_EQ(limiter.TryAcquire(peer, first), kOk);
    {
        // Moving passes the place on: the moved-from slot gives nothing back.
        ConnectionLimiter::Slot moved(std::move(first));
        first.Release();
        EXPECT_EQ(limiter.OpenFrom(ip("::ffff:192.0.2.7")), 1u);
        ConnectionLimiter::Slot refused;
        EXPECT_EQ(limiter.TryAcquire(peer, refused), kAddress);
    }
    EXPECT_EQ(limiter.Open(), 0u);

    ConnectionLimiter::Slot a;
    ConnectionLimiter::Slot b;
    ASSERT_EQ(limiter.TryAcquire(peer, a), kOk);
    ASSERT_EQ(limiter.TryAcquire(ip("192.0.2.8"), b), kOk);
    a = std::move(b);  // a's own place goes back, b's stays held by a
    EXPECT_EQ(limiter.OpenFrom(peer), 0u);
    EXPECT_EQ(limiter.Open(), 1u);
    a.Release();
    a.Release();
    EXPECT_EQ(limiter.Open(), 0u);
}

TEST(ConnectionLimiter, SlotMayOutliveTheLimiter) {
    ConnectionLimiter::Slot slot;
    {
        ConnectionLimiter limiter({1, 1});
        ASSERT_EQ(limiter.TryAcquire(ip("127.0.0.1"), slot), kOk);
    }
    slot.Release();  // counters of a limiter that is gone: nothing to crash on
    EXPECT_FALSE(slot);
}

TEST(ConnectionLimiter, HalfOpenConnectionsGiveWayNearTheLimit) {
    // A limit of 10 evicts from the 10th connection on (a tenth of the limit is the margin).
    EXPECT_EQ(ConnectionLimiter::EvictionThreshold(10), 9u);
    EXPECT_EQ(ConnectionLimiter::EvictionThreshold(1000), 900u);
    EXPECT_EQ(ConnectionLimiter::EvictionThreshold(1), 0u);

    ConnectionLimiter limiter({10, 0});
    std::vector<int> closed;  // the connections whose close action ran, in order
    std::vector<ConnectionLimiter::Slot> open;
    const auto acquire = [&](const std::string& peer) {
        ConnectionLimiter::Slot slot;
        const Admission a = limiter.TryAcquire(ip(peer), slot);
        if (slot) open.push_back(std::move(slot));
        return a;
    };
    // Nine connections: the first three have sent their header (no longer waiting), the other
    // six wait for one. Under the threshold nothing is closed.
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(acquire("10.0.0." + std::to_string(i + 1)), kOk);
        open.back().AwaitHeader([&closed, i] { closed.push_back(i); });
    }
    for (int i = 0; i < 3; ++i) open[i].HeaderArrived();
    EXPECT_TRUE(closed.empty());
    EXPECT_EQ(limiter.Waiting(), 6u);

    // A wait handed over keeps its place; a new wait goes to the back.
    EXPECT_TRUE(open[3].HandOver([&closed] { closed.push_back(103); }));
    open[4].AwaitHeader([&closed] { closed.push_back(104); });

    // The tenth connection passes the threshold: the longest waiting (3, handed over) gives way.
    ASSERT_EQ(acquire("10.0.0.10"), kOk);
    EXPECT_EQ(closed, (std::vector<int>{103}));
    // At the limit a newcomer is still admitted while a half-open connection can make room: the
    // next one waiting (5: 4 waits again from later) is closed in its place.
    ASSERT_EQ(acquire("10.0.0.11"), kOk);
    EXPECT_EQ(closed, (std::vector<int>{103, 5}));
    EXPECT_EQ(limiter.Open(), 11u);
    // Past the margin (a tenth of the limit) the next is refused, but makes room all the same.
    EXPECT_EQ(acquire("10.0.0.12"), kTotal);
    EXPECT_EQ(closed, (std::vector<int>{103, 5, 6}));
    EXPECT_EQ(limiter.Evicted(), 3u);
    // A closed connection's hand-over finds its wait ended: it must close itself.
    EXPECT_FALSE(open[5].HandOver([] {}));

    // The closed connections go.
    open.erase(open.begin() + 6);
    open.erase(open.begin() + 5);
    open.erase(open.begin() + 3);
    EXPECT_EQ(limiter.Open(), 8u);
    // Under the threshold: the newcomer is admitted without closing anyone.
    ASSERT_EQ(acquire("10.0.0.13"), kOk);
    EXPECT_EQ(closed.size(), 3u);
    // Over it again: the next oldest waiting one (7) gives way, never one that sent its header.
    ASSERT_EQ(acquire("10.0.0.14"), kOk);
    EXPECT_EQ(closed, (std::vector<int>{103, 5, 6, 7}));
    // A slot that closes ends its wait: it is never asked to close afterwards.
    open.clear();
    EXPECT_EQ(limiter.Waiting(), 0u);
    EXPECT_EQ(limiter.Open(), 0u);
}

TEST(ConnectionLimiter, BodiesGiveWayOnceTheirBytesStop) {
    using namespace std::chrono_literals;
    mvtest::ManualClock clock;
    ConnectionLimiter limiter({10, 0}, &clock);
    std::vector<std::string> closed;  // the connections whose close action ran, in order
    std::vector<ConnectionLimiter::Slot> open;
    const auto acquire = [&] {
        ConnectionLimiter::Slot slot;
        const Admission a = limiter.TryAcquire(ip("10.0.0." + std::to_string(open.size() + 1)),
                                               slot);
        if (slot) open.push_back(std::move(slot));
        return a;
    };
    const auto closer = [&closed](std::string name) {
        return [&closed, name] { closed.push_back(name); };
    };
    for (int i = 0; i < 9; ++i) ASSERT_EQ(acquire(), kOk);
    // A waits for its header; a second later B's body brings 64 KiB, which keeps it for the
    // most a body can be kept (5 s); another second later C's body starts and brings nothing,
    // and D's brings 100 bytes (a tenth of a second, which leaves it where it started). E has
    // had its last reply and lingers. The others are past their header (logged on, say).
    open[0].AwaitHeader(closer("A"));
    clock.Advance(1s);
    open[1].AwaitBody(closer("B"));
    open[1].BodyProgress(65536);
    clock.Advance(1s);
    open[2].AwaitBody(closer("C"));
    open[3].AwaitBody(closer("D"));
    open[3].BodyProgress(100);
    open[4].Linger(closer("E"));
    EXPECT_EQ(limiter.Waiting(), 5u);

    // Past the threshold each newcomer closes the one without progress for longest: the one
    // lingering first, then the header wait, then the bodies that brought nothing, in order.
    for (int i = 0; i < 4; ++i) ASSERT_NE(acquire(), Admission::kAddressFull);
    EXPECT_EQ(closed, (std::vector<std::string>{"E", "A", "C", "D"}));
    // B keeps its place while its credit lasts: with nothing else to close, the next is
    // refused and nobody is closed.
    EXPECT_EQ(acquire(), kTotal);
    EXPECT_EQ(closed.size(), 4u);
    // Its bytes go on coming: one more kilobyte a second keeps it past its first credit.
    for (int i = 0; i < 4; ++i) {
        clock.Advance(1s);
        open[1].BodyProgress(1024);
        EXPECT_EQ(acquire(), kTotal) << i;
    }
    EXPECT_EQ(closed.size(), 4u);
    // Once they stop, its credit runs out and it gives way too.
    clock.Advance(6s);
    EXPECT_EQ(acquire(), kTotal);
    EXPECT_EQ(closed, (std::vector<std::string>{"E", "A", "C", "D", "B"}));
    // A body that has ended (HeaderArrived) waits for nothing.
    open[5].AwaitBody(closer("F"));
    open[5].HeaderArrived();
    EXPECT_EQ(limiter.Waiting(), 0u);
    open.clear();
    EXPECT_EQ(limiter.Open(), 0u);
}

TEST(ConnectionLimiter, LimitsFromTheDescriptorLimitAndTheSettings) {
    struct Case {
        std::uint64_t descriptors;
        int total, perAddress;  // settings
        std::size_t expectedTotal, expectedPerAddress;
    };
    const Case cases[] = {
        {1024, 0, 256, 768, 256},        // at least 256 kept back
        {20000, 0, -1, 18000, 256},      // a tenth kept back; the default per address
        {1048576, 0, 256, 943719, 256},  // a tenth of a large limit
        {20000, 500, 10, 500, 10},       // the settings
        {20000, 50000, 10, 18000, 10},   // never past the descriptor limit less the headroom
        {20000, -5, 0, 18000, 0},        // 0 per address: none
        {256, 0, 256, 128, 256},         // a small limit keeps half
        {100, 0, 256, 50, 256},          // and a smaller one too
        {0, 0, 256, 1, 256},             // a limit that could not be read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.descriptors);
        const auto limits = Http::connection_limits(c.descriptors, c.total, c.perAddress);
        EXPECT_EQ(limits.total, c.expectedTotal);
        EXPECT_EQ(limits.perAddress, c.expectedPerAddress);
        if (c.descriptors > 0) {
            EXPECT_LE(limits.total + Http::descriptor_headroom(c.descriptors), c.descriptors);
        }
    }
}

TEST(ConnectionLimiter, LogonTimeoutSetting) {
    const struct {
        int configured;
        long expected;
    } cases[] = {{-1, 10}, {0, 10}, {1, 1}, {3, 3}, {600, 600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        const auto limits = Http::connection_limits(4096, 0, -1, c.configured);
        EXPECT_EQ(limits.logonTimeout.count(), c.expected);
        ConnectionLimiter limiter(limits);
        ConnectionLimiter::Slot slot;
        ASSERT_EQ(limiter.TryAcquire(ip("10.0.0.1"), slot), kOk);
        EXPECT_EQ(slot.logonTimeout().count(), c.expected);
    }
}

}  // namespace
