#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Config.h"
#include "processor/media/TranslatorPool.h"
#include "support/LoopbackPeer.h"
#include "translator/PeerAddress.h"

namespace {

const Translator::Proof kProof{Translator::ParseHost("127.0.0.1"), ""};

TEST(TranslatorPoolTest, DevicesGoRoundRobinOverConsecutivePorts) {
    Processor::TranslatorPool pool;
    pool.Init(3, 0, false);
    const auto ports = pool.GetPorts();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[1], ports[0] + 1);
    EXPECT_EQ(ports[2], ports[0] + 2);
    EXPECT_EQ(pool.GetStartPort(), ports[0]);
    struct Case {
        const char* name;
        uint32_t device;
        uint32_t author;
        uint16_t port;
    };
    const Case cases[] = {
        {"first", 1000, 70000, ports[0]},
        {"second", 1001, 70001, ports[1]},
        {"third", 1002, 70002, ports[2]},
        {"again the first", 1003, 70003, ports[0]},
        {"a placed device keeps its port, the turn still passes", 1000, 99, ports[0]},
        {"after the repeat", 1004, 70004, ports[2]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pool.AddTranslation(c.device, c.author, kProof), c.port);
    }
    const auto r = pool.AddReceiver(1000, 5000, kProof);
    EXPECT_EQ(r.port, ports[0]);
    EXPECT_EQ(r.authorSsrc, 70000u);  // the first author, above 65535, unchanged
    const auto unknown = pool.AddReceiver(4242, 5001, kProof);
    EXPECT_EQ(unknown.port, 0);
    EXPECT_EQ(unknown.authorSsrc, 0u);
    EXPECT_TRUE(pool.IsRelayPort(ports[2]));
    EXPECT_FALSE(pool.IsRelayPort(0));

    pool.DeleteReceivers({5000});
    EXPECT_EQ(pool.GetStatsSnapshot().active_receivers, 0u);

    // Init on the same ports succeeds and forgets every device.
    pool.Init(3, ports[0], false);
    EXPECT_EQ(pool.GetPorts(), ports);
    EXPECT_EQ(pool.AddReceiver(1000, 5000, kProof).port, 0);
    EXPECT_EQ(pool.GetStatsSnapshot().active_translations, 0u);
}

TEST(TranslatorPoolTest, APortThatCannotBeOpenedTakesNoDevice) {
    LoopbackPeer blocker;  // holds the first port
    Processor::TranslatorPool pool;
    pool.Init(3, blocker.port(), false);
    EXPECT_FALSE(pool.IsRelayPort(blocker.port()));
    EXPECT_LE(pool.GetCount(), 2);
    ASSERT_GE(pool.GetCount(), 1);
    for (uint32_t device = 1; device <= 6; ++device) {
        const uint16_t port = pool.AddTranslation(device, device, kProof);
        EXPECT_NE(port, blocker.port());
        EXPECT_TRUE(pool.IsRelayPort(port));
    }
}

// One viewer holds at most kMaxReceiversPerViewer receivers of one stream: its list's SSRCs on
// the stream count, those on other streams and a repeat of one it holds do not.
TEST(TranslatorPoolTest, AViewersReceiversOfOneStreamAreBounded) {
    using Pool = Processor::TranslatorPool;
    // Room on the stream for all of them: the viewer's bound is the one met.
    ::setenv("MV_TRANSLATOR_MAX_RECEIVERS_PER_DEVICE", "64", 1);
    Common::ReloadEnv();
    Pool pool;
    pool.Init(1, 0, false);
    ASSERT_NE(pool.AddTranslation(1, 100, kProof), 0);
    ASSERT_NE(pool.AddTranslation(2, 200, kProof), 0);
    std::vector<uint32_t> held;
    for (uint32_t i = 0; i < Pool::kMaxReceiversPerViewer; ++i) {
        const uint32_t ssrc = 1000 + i;
        ASSERT_NE(pool.AddReceiver(1, ssrc, kProof, held).port, 0) << i;
        held.push_back(ssrc);
    }
    const auto over = pool.AddReceiver(1, 2000, kProof, held);
    EXPECT_EQ(over.port, 0);
    EXPECT_TRUE(over.viewerFull);
    EXPECT_FALSE(over.full);
    struct Case {
        const char* name;
        uint32_t device, ssrc;
    };
    const Case kTaken[] = {
        {"a repeat of one it holds", 1, 1000},
        {"another stream", 2, 2001},
    };
    for (const Case& c : kTaken) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(pool.AddReceiver(c.device, c.ssrc, kProof, held).port, 0);
    }
    // Another viewer is not counted against this one.
    EXPECT_NE(pool.AddReceiver(1, 3000, kProof, {3001}).port, 0);
    EXPECT_EQ(pool.GetStatsSnapshot().active_receivers, Pool::kMaxReceiversPerViewer + 2);
    ::unsetenv("MV_TRANSLATOR_MAX_RECEIVERS_PER_DEVICE");
    Common::ReloadEnv();
}

// A viewer's list as the registry keeps it: its own lock, and gone once `gone` is set.
struct ViewerEntry {
    std::mutex mutex;
    std::vector<uint32_t> ssrcs;
    bool gone = false;

    Processor::TranslatorPool::ViewerList List() {
        return {[this] {
                    std::lock_guard lock(mutex);
                    return ssrcs;
                },
                [this](uint32_t ssrc) {
                    std::lock_guard lock(mutex);
                    if (gone) return false;
                    ssrcs.push_back(ssrc);
                    return true;
                }};
    }
};

// Placements for one viewer decide from its list and extend it in one step: however many race
// to offer it one device, it ends up with one receiver, recorded; a viewer whose entry went
// keeps none.
TEST(TranslatorPoolTest, PlacementsForOneViewerDecideAndRecordInOneStep) {
    Processor::TranslatorPool pool;
    pool.Init(1, 0, false);
    ASSERT_NE(pool.AddTranslation(1, 100, kProof), 0);
    constexpr uint32_t kRacers = 8;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        ViewerEntry viewer;
        const auto list = viewer.List();
        std::vector<Processor::TranslatorPool::Receiver> answers(kRacers);
        std::vector<std::thread> racers;
        for (uint32_t i = 0; i < kRacers; ++i) {
            racers.emplace_back([&, i] {
                answers[i] = pool.PlaceReceiver(1, 10000 + round * kRacers + i, kProof, list, true);
            });
        }
        for (auto& t : racers) t.join();
        ASSERT_EQ(viewer.ssrcs.size(), 1u);
        for (const auto& a : answers) {
            EXPECT_NE(a.port, 0);
            EXPECT_EQ(a.ssrc, viewer.ssrcs[0]);
        }
        EXPECT_EQ(
            std::count_if(answers.begin(), answers.end(), [](const auto& a) { return !a.held; }),
            1);
        EXPECT_EQ(pool.WithdrawReceivers(1, viewer.ssrcs), viewer.ssrcs);
    }
    EXPECT_EQ(pool.GetStatsSnapshot().active_receivers, 0u);

    ViewerEntry left;
    left.gone = true;
    const auto refused = pool.PlaceReceiver(1, 9000, kProof, left.List(), false);
    EXPECT_EQ(refused.port, 0);
    EXPECT_TRUE(refused.gone);
    EXPECT_EQ(pool.GetStatsSnapshot().active_receivers, 0u);
    EXPECT_TRUE(pool.WithdrawReceivers(1, {9000}).empty());
}

TEST(TranslatorPoolTest, AnEmptyPoolPlacesNothing) {
    Processor::TranslatorPool pool;
    pool.Init(0, 0, false);
    EXPECT_EQ(pool.AddTranslation(1, 1, kProof), 0);
    EXPECT_EQ(pool.GetStartPort(), 0);
    EXPECT_EQ(pool.GetCount(), 0);
}

}  // namespace
