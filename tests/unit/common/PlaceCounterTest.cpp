// The one counter of places behind every bound on outside peers (connections, TLS handshakes,
// bodies anyone may send, sign-on negotiations), under a manual clock; and the peer key it counts
// by.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "common/PlaceCounter.h"
#include "support/ManualClock.h"

namespace {

using Common::PeerKey;
using Common::PlaceCounter;
using Outcome = PlaceCounter::Outcome;
using namespace std::chrono_literals;

// n becomes the last part of an IPv4 address, so it must stay within 0 to 255. Equal numbers give
// equal keys, which is how a case puts two places under one peer.
PeerKey Peer(int n) { return PeerKey::Parse("10.0.0." + std::to_string(n)); }

// One step of a case: take a place for a peer (10.0.0.arg), or act on the place taken at step
// index arg (its index among the places taken so far), or move the clock by arg seconds.
enum class Op { kTake, kWait, kWaitLater, kHandOver, kProgress, kRelease, kClock };
struct Step {
    Op op;
    int arg;
    Outcome outcome = Outcome::kTaken;  // of kTake
    // The list is cumulative: once a place has been told to go, each later step of the case must
    // repeat it. In the first case {0} grows to {0, 1} and stays so through both releases.
    std::vector<int> gone = {};         // the places made to give way so far, in order
    bool handedOver = true;             // of kHandOver
};
struct Case {
    const char* name;
    PlaceCounter::Limits limits;
    std::vector<Step> steps;
};

// Stays clear of the place indexes, so a report of 100 can only come from the new action of place
// 0, not from the one it replaced.
constexpr int kHanded = 100;  // a handed-over action reports its place plus this

// The limits are, in order, the total, the share of one key, the count from which room is made,
// and the overrun; 0 switches off the total or the share. With {3, 0, kAt, 1} a fourth take
// succeeds while place 0, told to go, is still held: 3 + 1. A fifth is refused, yet place 1 is
// told to go, so after both releases two are held and the retry fits.
TEST(PlaceCounter, BoundsMakeRoomFromTheLongestWaitingPlace) {
    // Puts the making of room at the total itself. The case with 2 in this slot, under a total of
    // 10, already sends place 0 away on its third take.
    const std::size_t kAt = PlaceCounter::kAtTotal;
    // The fifth limit, set in one case, frees a place at the moment it is told to go. There, with
    // a total of 2, takes 3 and 4 push out places 0 and 1 and two are still held. Later calls on
    // those two change nothing; only releasing place 2 opens room.
    const Case cases[] = {
        {"past the total the place waiting longest gives way; past the overrun the newcomer is "
         "refused but makes room",
         {3, 0, kAt, 1},
         {{Op::kTake, 1},
          {Op::kTake, 2},
          {Op::kTake, 3},
          {Op::kWait, 0},
          {Op::kWait, 1},
          {Op::kTake, 4, Outcome::kTaken, {0}},
          {Op::kTake, 5, Outcome::kTotalFull, {0, 1}},
          {Op::kRelease, 0, Outcome::kTaken, {0, 1}},
          {Op::kRelease, 1, Outcome::kTaken, {0, 1}},
          {Op::kTake, 5, Outcome::kTaken, {0, 1}}}},
        {"with no place waiting the total refuses",
         {2, 0, kAt, 1},
         {{Op::kTake, 1}, {Op::kTake, 2}, {Op::kTake, 3, Outcome::kTotalFull}}},
        {"a place waits only from its time",
         {2, 0, kAt, 1},
         {{Op::kTake, 1},
          {Op::kTake, 2},
          {Op::kWaitLater, 0},
          {Op::kTake, 3, Outcome::kTotalFull},
          {Op::kClock, 5},
          {Op::kTake, 3, Outcome::kTaken, {0}}}},
        {"progress ends the wait",
         {2, 0, kAt, 1},
         {{Op::kTake, 1},
          {Op::kTake, 2},
          {Op::kWait, 0},
          {Op::kProgress, 0},
          {Op::kTake, 3, Outcome::kTotalFull}}},
        {"one key holds its share whatever waits",
         {10, 2, kAt, 1},
         {{Op::kTake, 1},
          {Op::kTake, 1},
          {Op::kWait, 0},
          {Op::kTake, 1, Outcome::kKeyFull},
          {Op::kTake, 2}}},
        {"room is made from a threshold under the total",
         {10, 0, 2, 1},
         {{Op::kTake, 1},
          {Op::kTake, 2},
          {Op::kWait, 0},
          {Op::kWait, 1},
          {Op::kTake, 3, Outcome::kTaken, {0}}}},
        {"a later wait goes behind the others",
         {2, 0, kAt, 1},
         {{Op::kTake, 1},
          {Op::kTake, 2},
          {Op::kWait, 0},
          {Op::kWait, 1},
          {Op::kWaitLater, 0},
          {Op::kClock, 5},
          {Op::kTake, 3, Outcome::kTaken, {1}}}},
        {"a hand-over keeps the order under its new action; after giving way it is refused",
         {2, 0, kAt, 1},
         {{Op::kTake, 1},
          {Op::kTake, 2},
          {Op::kWait, 0},
          {Op::kWait, 1},
          {Op::kHandOver, 0},
          {Op::kTake, 3, Outcome::kTaken, {kHanded + 0}},
          {Op::kHandOver, 0, Outcome::kTaken, {kHanded + 0}, false}}},
        {"a place freed as it gives way: every newcomer of a burst is taken, and its holder's end "
         "frees nothing twice",
         {2, 0, kAt, 1, true},
         {{Op::kTake, 1},
          {Op::kTake, 2},
          {Op::kWait, 0},
          {Op::kWait, 1},
          {Op::kTake, 3, Outcome::kTaken, {0}},
          {Op::kTake, 4, Outcome::kTaken, {0, 1}},
          {Op::kTake, 5, Outcome::kTotalFull, {0, 1}},
          {Op::kWait, 0, Outcome::kTaken, {0, 1}},
          {Op::kTake, 5, Outcome::kTotalFull, {0, 1}},
          {Op::kRelease, 0, Outcome::kTaken, {0, 1}},
          {Op::kProgress, 1, Outcome::kTaken, {0, 1}},
          {Op::kRelease, 1, Outcome::kTaken, {0, 1}},
          {Op::kTake, 5, Outcome::kTotalFull, {0, 1}},
          {Op::kRelease, 2, Outcome::kTaken, {0, 1}},
          {Op::kTake, 5, Outcome::kTaken, {0, 1}}}},
        {"no total: only the key's bound",
         {0, 1, kAt, 1},
         {{Op::kTake, 1},
          {Op::kWait, 0},
          {Op::kTake, 1, Outcome::kKeyFull},
          {Op::kTake, 2},
          {Op::kTake, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mvtest::ManualClock clock;
        PlaceCounter counter(c.limits, &clock);
        std::vector<PlaceCounter::Place> places;
        std::vector<int> gone;
        // The index is captured by value because the parameter is gone once the callback is
        // returned; the list is captured by reference, so all callbacks of a case append to one
        // list in the order they run.
        const auto report = [&gone](int place) {
            return [&gone, place] { gone.push_back(place); };
        };
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(i);
            switch (s.op) {
                case Op::kTake: {
                    // Only a successful take enters the list, so a refusal uses up no index. In
                    // the first case peer 5 is refused once, and its later success becomes place
                    // 4.
                    PlaceCounter::Place place;
                    EXPECT_EQ(counter.TryTake(Peer(s.arg), place), s.outcome);
                    EXPECT_EQ(static_cast<bool>(place), s.outcome == Outcome::kTaken);
                    if (place) places.push_back(std::move(place));
                    break;
                }
                case Op::kWait:
                    places[s.arg].GiveWayFrom(clock.Now(), report(s.arg));
                    break;
                case Op::kWaitLater:
                    // A place already waiting keeps its action and only gets a new time, which
                    // also moves it in the order; a place not yet waiting has to be given an
                    // action along with the time.
                    if (places[s.arg].waiting()) {
                        places[s.arg].WaitFrom(clock.Now() + 5s);
                    } else {
                        places[s.arg].GiveWayFrom(clock.Now() + 5s, report(s.arg));
                    }
                    break;
                case Op::kHandOver:
                    EXPECT_EQ(places[s.arg].HandOver(report(kHanded + s.arg)), s.handedOver);
                    break;
                case Op::kProgress:
                    places[s.arg].Progressed();
                    break;
                case Op::kRelease:
                    places[s.arg].Release();
                    break;
                case Op::kClock:
                    // Reaching a place's time sends nobody away by itself: gone stays unchanged
                    // after this step, and the next take does the work.
                    clock.Advance(std::chrono::seconds(s.arg));
                    break;
            }
            EXPECT_EQ(gone, s.gone);
        }
        // Destroys the places while the counter still lives, including those already released or
        // told to go, so a place given back twice would show in the counts below.
        places.clear();
        EXPECT_EQ(counter.Held(), 0u);
        EXPECT_EQ(counter.Waiting(), 0u) << "a place given back waits no more";
        EXPECT_EQ(counter.GaveWay(), gone.size());
    }
}

// A place is given back once, by whoever holds it last, also after the counter is gone; the
// counts per key follow.
TEST(PlaceCounter, APlaceIsGivenBackOnceByItsLastHolder) {
    // Declared outside the block so that it is still holding its place when the counter is
    // destroyed.
    PlaceCounter::Place outliving;
    {
        PlaceCounter counter({4, 2});
        PlaceCounter::Place a;
        ASSERT_EQ(counter.TryTake(Peer(1), a), Outcome::kTaken);
        PlaceCounter::Place moved = std::move(a);
        a.Release();  // moved from: holds nothing
        EXPECT_EQ(counter.HeldBy(Peer(1)), 1u);
        a = std::move(moved);
        EXPECT_EQ(counter.Held(), 1u);
        ASSERT_EQ(counter.TryTake(Peer(1), a), Outcome::kTaken) << "a's first place given back";
        EXPECT_EQ(counter.HeldBy(Peer(1)), 1u);
        ASSERT_EQ(counter.TryTake(Peer(2), outliving), Outcome::kTaken);
        // Only the place that the second take into a replaced counts as given back; the moves and
        // the release of the emptied a add nothing.
        EXPECT_EQ(counter.Released(), 1u);
    }
    outliving.Release();
    EXPECT_FALSE(outliving);
}

// Every bound counts one peer by one key: an IPv4 address whatever its form, and an IPv6 /64.
TEST(PeerKey, OnePeerOneKey) {
    const auto of = [](const char* text) {
        return PeerKey::Of(boost::asio::ip::make_address(text));
    };
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // The first four groups of an IPv6 address make up its /64, so 2001:db8::1 and
    // 2001:db8::ffff:2 match, while 2001:db8:0:1::1 and 2001:db8:0:2::1 differ in the fourth
    // group.
    const Case cases[] = {
        {"192.0.2.1", "::ffff:192.0.2.1", true},   {"192.0.2.1", "192.0.2.2", false},
        {"2001:db8::1", "2001:db8::ffff:2", true}, {"2001:db8:0:1::1", "2001:db8:0:2::1", false},
        {"fe80::1%eth0", "fe80::2", true},         {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(PeerKey::Parse(c.a) == PeerKey::Parse(c.b), c.same);
        // A zone such as eth0 names an interface of the host, so that text is compared only
        // through Parse.
        if (std::string(c.a).find('%') == std::string::npos) {
            EXPECT_EQ(PeerKey::Parse(c.a), of(c.a)) << "text and socket address agree";
        }
    }
    // Text that is no address falls back to the default key, so such texts would all be counted as
    // one peer.
    for (const char* notAnAddress : {"", "not an address", "10.0.0.1.5", "::g"}) {
        EXPECT_EQ(PeerKey::Parse(notAnAddress), PeerKey{}) << notAnAddress;
    }
}

}  // namespace
