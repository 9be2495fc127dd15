#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "Http/ConnectionLimiter.h"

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
        {"IPv6 peers apart",
         {10, 1},
         {"2001:db8::1", "2001:db8::2", "2001:db8::1"},
         {kOk, kOk, kAddress}},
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

}  // namespace
