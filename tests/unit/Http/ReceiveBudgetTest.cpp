#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <thread>
#include <vector>

#include "Http/ReceiveBudget.h"

namespace {

using Http::ReceiveBudget;

TEST(ReceiveBudget, HoldsGrowWithinTheLimit) {
    struct Step {
        int hold;             // which of two holds
        std::uint64_t bytes;  // GrowTo; 0 with reset set: Reset
        bool reset;
        bool granted;
        std::uint64_t inUse;  // the budget's figure afterwards
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"grows in steps up to the limit",
         {{0, 40, false, true, 40}, {0, 100, false, true, 100}, {0, 101, false, false, 100}}},
        {"a smaller figure changes nothing", {{0, 60, false, true, 60}, {0, 10, false, true, 60}}},
        {"two holds share the limit",
         {{0, 70, false, true, 70},
          {1, 40, false, false, 70},
          {1, 30, false, true, 100},
          {0, 0, true, true, 30},
          {1, 100, false, true, 100}}},
        {"a refused growth keeps what was held",
         {{0, 50, false, true, 50}, {1, 50, false, true, 100}, {0, 51, false, false, 100}}},
        {"one request over the whole limit", {{0, 1000, false, false, 0}}},
        {"near the top of the number range", {{0, ~0ull, false, false, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = std::make_shared<ReceiveBudget>(100);
        {
            std::array<ReceiveBudget::Hold, 2> holds{ReceiveBudget::Hold(budget),
                                                     ReceiveBudget::Hold(budget)};
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                const Step& s = c.steps[i];
                if (s.reset) {
                    holds[s.hold].Reset();
                } else {
                    EXPECT_EQ(holds[s.hold].GrowTo(s.bytes), s.granted) << i;
                }
                EXPECT_EQ(budget->InUse(), s.inUse) << i;
            }
        }
        EXPECT_EQ(budget->InUse(), 0u);  // the holds gave everything back
    }
}

TEST(ReceiveBudget, MovedHoldGivesBackOnce) {
    auto budget = std::make_shared<ReceiveBudget>(100);
    ReceiveBudget::Hold a(budget);
    ASSERT_TRUE(a.GrowTo(30));
    ReceiveBudget::Hold b(std::move(a));
    a.Reset();
    EXPECT_EQ(budget->InUse(), 30u);
    ReceiveBudget::Hold c(budget);
    ASSERT_TRUE(c.GrowTo(20));
    c = std::move(b);  // c's own 20 go back; b's 30 stay, now held by c
    EXPECT_EQ(budget->InUse(), 30u);
    EXPECT_EQ(c.held(), 30u);
    c.Reset();
    EXPECT_EQ(budget->InUse(), 0u);
}

TEST(ReceiveBudget, WithoutABudgetEverythingIsGranted) {
    ReceiveBudget::Hold hold;
    EXPECT_TRUE(hold.GrowTo(~0ull));
    hold.Reset();
    EXPECT_EQ(hold.held(), 0u);
}

// Many I/O threads draw on one budget: it is never passed, and ends where it began.
TEST(ReceiveBudget, ConcurrentHoldsNeverPassTheLimit) {
    constexpr std::uint64_t kLimit = 1000;
    auto budget = std::make_shared<ReceiveBudget>(kLimit);
    std::atomic<bool> passed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                ReceiveBudget::Hold hold(budget);
                for (std::uint64_t n = 16; n <= 256; n *= 2) {
                    if (!hold.GrowTo(n)) break;
                    if (budget->InUse() > kLimit) passed = true;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(passed);
    EXPECT_EQ(budget->InUse(), 0u);
}

// One peer's holds together stay within its share; other peers keep the rest of the budget.
TEST(ReceiveBudget, OnePeerHoldsNoMoreThanItsShare) {
    const auto peer = [](const char* text) {
        return Http::PeerKey::Of(boost::asio::ip::make_address(text));
    };
    struct Step {
        const char* peer;
        std::uint64_t bytes;  // GrowTo of a new hold, kept to the end of the case
        bool granted;
    };
    struct Case {
        const char* name;
        std::uint64_t perPeer;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"one peer up to its share, another beside it",
         40,
         {{"10.0.0.1", 30, true},
          {"10.0.0.1", 10, true},
          {"10.0.0.1", 1, false},
          {"10.0.0.2", 40, true},
          {"10.0.0.3", 20, true},
          {"10.0.0.4", 1, false}}},  // the budget itself (100) is spent
        {"one request over the share", 40, {{"10.0.0.1", 41, false}, {"10.0.0.1", 40, true}}},
        {"an IPv6 /64 shares one share",
         40,
         {{"2001:db8:0:1::1", 30, true},
          {"2001:db8:0:1::2", 20, false},
          {"2001:db8:0:2::1", 20, true}}},
        {"no share: only the budget", 0, {{"10.0.0.1", 100, true}, {"10.0.0.2", 1, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = std::make_shared<ReceiveBudget>(100, c.perPeer);
        std::vector<ReceiveBudget::Hold> holds;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            holds.emplace_back(budget, peer(c.steps[i].peer));
            EXPECT_EQ(holds.back().GrowTo(c.steps[i].bytes), c.steps[i].granted) << i;
        }
        holds.clear();
        EXPECT_EQ(budget->InUse(), 0u);
        for (const Step& s : c.steps) EXPECT_EQ(budget->InUseBy(peer(s.peer)), 0u);
    }
}

// Bodies anyone may send: a few places per peer, a quarter of the budget in all and an eighth of
// that per peer; bodies with a token keep the rest. Budget 6400, its open quarter 1600, 200 per
// peer (or the peer's whole share when that is smaller).
TEST(ReceiveBudget, BodiesAnyoneMaySendHoldAShareOfTheirOwn) {
    const auto peer = [](const char* text) {
        return Http::PeerKey::Of(boost::asio::ip::make_address(text));
    };
    struct Step {
        const char* peer;
        bool open;            // Open before the first byte
        std::uint64_t bytes;  // GrowTo of a new hold, kept to the end of the case
        bool granted;         // Open and GrowTo
    };
    struct Case {
        const char* name;
        std::uint64_t perPeer;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a few places per peer",
         0,
         {{"10.0.0.1", true, 1, true},
          {"10.0.0.1", true, 1, true},
          {"10.0.0.1", true, 1, true},
          {"10.0.0.1", true, 1, true},
          {"10.0.0.1", true, 0, false},
          {"10.0.0.2", true, 1, true},
          {"10.0.0.1", false, 100, true}}},
        {"an eighth of the open quarter per peer",
         0,
         {{"10.0.0.1", true, 200, true}, {"10.0.0.1", true, 1, false}, {"10.0.0.2", true, 200, true}}},
        {"the open quarter in all, the rest for bodies with a token",
         0,
         {{"10.0.0.1", true, 200, true},
          {"10.0.0.2", true, 200, true},
          {"10.0.0.3", true, 200, true},
          {"10.0.0.4", true, 200, true},
          {"10.0.0.5", true, 200, true},
          {"10.0.0.6", true, 200, true},
          {"10.0.0.7", true, 200, true},
          {"10.0.0.8", true, 200, true},
          {"10.0.0.9", true, 1, false},
          {"10.0.0.9", false, 4800, true}}},
        {"never past the peer's whole share", 100, {{"10.0.0.1", true, 101, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = std::make_shared<ReceiveBudget>(6400, c.perPeer);
        std::vector<ReceiveBudget::Hold> holds;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            holds.emplace_back(budget, peer(s.peer));
            const bool opened = !s.open || holds.back().Open();
            const bool grown = opened && holds.back().GrowTo(s.bytes);
            EXPECT_EQ(opened && grown, s.granted) << i;
        }
        EXPECT_LE(budget->OpenInUse(), budget->openLimit());
        holds.clear();
        EXPECT_EQ(budget->InUse(), 0u);
        EXPECT_EQ(budget->OpenInUse(), 0u);
        // Every place is back: a peer opens its full number again.
        for (std::size_t i = 0; i < ReceiveBudget::kOpenBodiesPerPeer; ++i) {
            holds.emplace_back(budget, peer("10.0.0.1"));
            EXPECT_TRUE(holds.back().Open()) << i;
        }
    }
}

TEST(ReceiveBudget, SettingInMiB) {
    EXPECT_EQ(Http::receive_budget_bytes(0), 256ull << 20);
    EXPECT_EQ(Http::receive_budget_bytes(-1), 256ull << 20);
    EXPECT_EQ(Http::receive_budget_bytes(4), 4ull << 20);
    EXPECT_EQ(Http::receive_budget_bytes(2147483647), 2147483647ull << 20);
    // One address's share: the default, none, and never more than the budget.
    EXPECT_EQ(Http::receive_budget_per_address_bytes(-1, 256ull << 20), 32ull << 20);
    EXPECT_EQ(Http::receive_budget_per_address_bytes(0, 256ull << 20), 0u);
    EXPECT_EQ(Http::receive_budget_per_address_bytes(8, 256ull << 20), 8ull << 20);
    EXPECT_EQ(Http::receive_budget_per_address_bytes(512, 256ull << 20), 256ull << 20);
}

}  // namespace
