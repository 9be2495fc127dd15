// The bounds of TLS handshakes in progress, and the trim of the heap after a burst of closed
// connections, on their own (the trim is the test's counter, not the allocator's).
#include "Http/TlsHandshakes.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <vector>

#include "Http/MemoryTrimmer.h"

namespace {

using Http::MemoryTrimmer;
using Http::TlsHandshakes;
using namespace std::chrono_literals;

Http::PeerKey Peer(const char* address) {
    return Http::PeerKey::Of(boost::asio::ip::make_address(address));
}

// The bounds follow the connection limits: a quarter of the connections (at most 1024, at
// least 1), 32 per address or the per-address connection limit when that is lower.
TEST(TlsHandshakes, BoundsFollowTheConnectionLimits) {
    struct Case {
        std::size_t total, perAddress, wantTotal, wantPerAddress;
    };
    const Case cases[] = {
        {60000, 256, 1024, 32}, {4000, 256, 1000, 32}, {2, 0, 1, 32}, {400, 8, 100, 8},
        {100, 0, 25, 32},
    };
    for (const auto& c : cases) {
        const auto limits = TlsHandshakes::For({c.total, c.perAddress});
        EXPECT_EQ(limits.total, c.wantTotal) << c.total;
        EXPECT_EQ(limits.perAddress, c.wantPerAddress) << c.total << "/" << c.perAddress;
    }
}

// A place per handshake while one is free in total and for the address; an ended (or moved
// away) turn gives its place back.
TEST(TlsHandshakes, TurnsWithinTheBounds) {
    TlsHandshakes handshakes({5, 2});
    const auto a = Peer("192.0.2.1");
    const auto mappedA = Peer("::ffff:192.0.2.1");
    std::vector<TlsHandshakes::Turn> held;
    held.push_back(handshakes.TryBegin(a));
    held.push_back(handshakes.TryBegin(mappedA));
    EXPECT_TRUE(held[0] && held[1]);
    EXPECT_FALSE(handshakes.TryBegin(a)) << "a third from one address";
    for (const char* other : {"192.0.2.2", "192.0.2.3", "2001:db8::1"}) {
        held.push_back(handshakes.TryBegin(Peer(other)));
        EXPECT_TRUE(held.back()) << other;
    }
    EXPECT_EQ(handshakes.InProgress(), 5u);
    EXPECT_FALSE(handshakes.TryBegin(Peer("192.0.2.9"))) << "past the total";
    held[0].End();
    EXPECT_EQ(handshakes.InProgress(), 4u);
    TlsHandshakes::Turn moved = std::move(held[1]);
    held[1].End();  // moved from: holds nothing
    EXPECT_EQ(handshakes.InProgress(), 4u);
    EXPECT_TRUE(handshakes.TryBegin(a));  // the address has one place free again
    EXPECT_EQ(handshakes.InProgress(), 4u);  // and that turn ended at once
    held.clear();
    moved.End();
    EXPECT_EQ(handshakes.InProgress(), 0u);
}

// Past the total the handshake that has waited longest gives way to the newcomer, which has its
// place at once; at its address's share a newcomer is refused whatever waits. A turn that ended
// is never asked to close.
TEST(TlsHandshakes, PastTheTotalTheLongestWaitingGivesWay) {
    TlsHandshakes handshakes({3, 2});
    std::vector<int> closed;
    std::vector<TlsHandshakes::Turn> held;
    for (const char* peer : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
        held.push_back(handshakes.TryBegin(Peer(peer)));
        ASSERT_TRUE(held.back()) << peer;
        const int n = static_cast<int>(held.size()) - 1;
        ASSERT_TRUE(held.back().MayGiveWay([&closed, n] { closed.push_back(n); }));
    }
    held[0].End();
    held.push_back(handshakes.TryBegin(Peer("192.0.2.4")));  // the ended one's place
    EXPECT_TRUE(held.back());
    EXPECT_TRUE(closed.empty());
    for (const char* peer : {"192.0.2.5", "192.0.2.6"}) {
        held.push_back(handshakes.TryBegin(Peer(peer)));
        EXPECT_TRUE(held.back()) << peer;
    }
    EXPECT_EQ(closed, (std::vector<int>{1, 2})) << "the longest waiting, in order";
    EXPECT_EQ(handshakes.InProgress(), 3u);
    EXPECT_EQ(handshakes.GaveWay(), 2u);
    EXPECT_FALSE(held[1].MayGiveWay([] {})) << "one that gave way must close itself";
    held[1].End();
    held[2].End();
    EXPECT_EQ(handshakes.InProgress(), 3u) << "their places were the newcomers' already";
    // The newcomers have not begun to wait yet: none gives way, and the next is refused.
    EXPECT_FALSE(handshakes.TryBegin(Peer("192.0.2.7")));
    // Once one of them waits, the next newcomer takes its place.
    ASSERT_TRUE(held[4].MayGiveWay([&closed] { closed.push_back(4); }));
    held.push_back(handshakes.TryBegin(Peer("192.0.2.8")));
    ASSERT_TRUE(held.back());
    EXPECT_EQ(closed, (std::vector<int>{1, 2, 4}));
    held.clear();
    EXPECT_EQ(handshakes.InProgress(), 0u);

    // One address holds at most its share, and a refusal for it makes no room.
    TlsHandshakes shared({10, 2});
    std::vector<TlsHandshakes::Turn> one;
    for (int i = 0; i < 2; ++i) {
        one.push_back(shared.TryBegin(Peer("192.0.2.1")));
        ASSERT_TRUE(one.back().MayGiveWay([&closed] { closed.push_back(99); }));
    }
    EXPECT_FALSE(shared.TryBegin(Peer("::ffff:192.0.2.1"))) << "past the address's share";
    EXPECT_EQ(closed, (std::vector<int>{1, 2, 4}));
}

// The heap is trimmed once a burst of closes is over (a look that finds no new close), or after
// the longest wait while closes keep coming; fewer closes than a burst never trim.
TEST(MemoryTrimmer, TrimsAfterABurstOfCloses) {
    struct Look {
        std::chrono::seconds at;
        std::uint64_t closed;
        bool trims;
    };
    struct Case {
        const char* name;
        std::vector<Look> looks;
    };
    const auto kBurst = MemoryTrimmer::kBurst;
    const auto kLong = MemoryTrimmer::kLongestWait;
    const Case cases[] = {
        {"a burst, then quiet",
         {{1s, kBurst, false}, {2s, kBurst, true}, {3s, kBurst, false}}},
        {"fewer than a burst", {{1s, kBurst - 1, false}, {2s, kBurst - 1, false}}},
        {"closes that keep coming",
         {{1s, kBurst, false}, {2s, 2 * kBurst, false}, {kLong, 3 * kBurst, true},
          {kLong + 1s, 4 * kBurst, false}}},
        {"a second burst", {{1s, kBurst, false}, {2s, kBurst, true}, {3s, 2 * kBurst, false},
                            {4s, 2 * kBurst, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t closed = 0;
        int trims = 0;
        MemoryTrimmer trimmer([&] { return closed; }, [&] { ++trims; });
        const auto t0 = std::chrono::steady_clock::now();
        // The start's look: nothing closed yet.
        EXPECT_FALSE(trimmer.Look(t0));
        for (const auto& look : c.looks) {
            closed = look.closed;
            const int before = trims;
            EXPECT_EQ(trimmer.Look(t0 + look.at), look.trims) << look.at.count() << " s";
            EXPECT_EQ(trims - before, look.trims ? 1 : 0);
        }
    }
}

}  // namespace
