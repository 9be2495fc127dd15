// Headless Chromium (fake camera) publishes H.264 to the layer and receives the same video back
// through it, inside a network namespace of the test's own with only lo up. The page's
// getStats must show decoded frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Subprocess.h"
#include "tests/support/NetNamespace.h"
#include "rtc/PeerConnection.h"
#include "rtc/PliHandler.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpReceivingSession.h"
#include "rtc/RtcpSrReporter.h"

namespace {

using namespace std::chrono_literals;
// SSRC of the video sent back. The SDP, the sender reports and the rewritten packets must agree on
// it, or the browser cannot match the packets to the stream announced to it.
constexpr uint32_t kBackSsrc = 0x5eed0001;

using mvtest::InsideNamespace;
using mvtest::NetNamespace;

// What the answer repeats from one section of the offer. A `pt` still at -1 means that nothing
// matched.
struct Section {
    std::string mid;
    int pt = -1;
    std::string fmtp;
};

// Returns the first H.264 payload type with packetization-mode=1 in a video section of direction
// `dir`, looking at the first fmtp line of each type. With no match the default Section comes
// back, which the pt checks in the test catch.
Section H264Section(const rtc::Description& offer, rtc::Description::Direction dir) {
    for (int i = 0; i < offer.mediaCount(); ++i) {
        const auto* m = offer.media(i);
        if (m->type() != "video" || m->direction() != dir) continue;
        for (int pt : m->payloadTypes()) {
            const auto* map = m->rtpMap(pt);
            if (map && map->format == "H264" && !map->fmtps.empty() &&
                map->fmtps[0].find("packetization-mode=1") != std::string::npos)
                return {m->mid(), pt, map->fmtps[0]};
        }
    }
    return {};
}

TEST(ChromiumPeerTest, PublishesH264AndReceivesItBack) {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/chromedriver", X_OK) != 0)
        GTEST_SKIP() << "chromium or chromium-driver is not installed";
    NetNamespace ns;
    ASSERT_TRUE(ns.ok());
    // Must precede the browser and the peer connection, so that both start inside the namespace;
    // as later locals they are also destroyed before it.
    InsideNamespace inside(ns);
    ASSERT_TRUE(inside.ok());

    rtc_test::Subprocess browser(
        {"/usr/bin/python3", std::string(MV_SOURCE_DIR) + "/tests/tools/chromium_peer.py"}, true);
    // Reads lines until one holds the event `name`. The deadline covers the whole call, not each
    // line. Lines that are not JSON and other events are dropped for good, so events have to be
    // asked for in the order they come. Gives a null value when the lines end or time runs out.
    auto readEvent = [&](const char* name, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto line = browser.ReadLine(deadline)) {
            auto j = nlohmann::json::parse(*line, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == name) return j;
        }
        return nlohmann::json();
    };
    const auto offerEvent = readEvent("offer", 90s);
    ASSERT_TRUE(offerEvent.is_object()) << "the browser produced no offer";
    const std::string offerSdp = offerEvent["sdp"];
    ASSERT_EQ(offerSdp.rfind("ERROR", 0), std::string::npos) << offerSdp;
    rtc::Description offer(offerSdp, "offer");
    // Directions are the browser's: what it sends, the layer receives. The local tracks below
    // therefore take the opposite direction under the same mid.
    const Section up = H264Section(offer, rtc::Description::Direction::SendOnly);
    const Section down = H264Section(offer, rtc::Description::Direction::RecvOnly);
    ASSERT_GE(up.pt, 0);
    ASSERT_GE(down.pt, 0);

    rtc::Configuration config;
    config.bindAddress = "127.0.0.1";
    rtc::PeerConnection pc(config);

    rtc::Description::Video upMedia(up.mid, rtc::Description::Direction::RecvOnly);
    // The offer's own payload type and fmtp are repeated, so the answer picks a codec the browser
    // listed under that number.
    upMedia.addH264Codec(up.pt, up.fmtp);
    upMedia.setBitrate(3000);
    auto upTrack = pc.addTrack(upMedia);
    upTrack->setMediaHandler(std::make_shared<rtc::RtcpReceivingSession>());

    rtc::Description::Video downMedia(down.mid, rtc::Description::Direction::SendOnly);
    downMedia.addH264Codec(down.pt, down.fmtp);
    downMedia.addSSRC(kBackSsrc, "video-send");
    auto downTrack = pc.addTrack(downMedia);
    auto reporter =
        std::make_shared<rtc::RtcpSrReporter>(std::make_shared<rtc::RtpPacketizationConfig>(
            kBackSsrc, "video-send", static_cast<uint8_t>(down.pt), 90000));
    reporter->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
    downTrack->setMediaHandler(reporter);
    std::atomic<int> plis{0};
    // Weak, because the track holds callbacks that use it: a shared pointer in them would keep the
    // track alive through itself.
    std::weak_ptr<rtc::Track> weakUp = upTrack;
    // The receiving browser's keyframe requests go on to the publishing browser.
    downTrack->chainMediaHandler(std::make_shared<rtc::PliHandler>([&plis, weakUp] {
        ++plis;
        if (auto t = weakUp.lock()) t->requestKeyframe();
    }));

    std::atomic<int> forwarded{0};
    std::weak_ptr<rtc::Track> weakDown = downTrack;
    upTrack->onOpen([weakUp] {
        if (auto t = weakUp.lock()) t->requestKeyframe();
    });
    upTrack->onMessage(
        [&forwarded, weakDown, pt = down.pt](rtc::binary p) {
            // Drops what is shorter than the fixed RTP header, and RTCP, told by its second byte:
            // a sender report has 200, while RTP of type 102 with the marker bit has 230 and
            // passes.
            if (p.size() < 12 || (uint8_t(p[1]) >= 192 && uint8_t(p[1]) <= 223)) return;
            // Keeps the marker bit, which ends a frame, and swaps the type: with down.pt 108, 0xE6
            // becomes 0xEC. Sequence number and timestamp stay as the browser sent them.
            p[1] = std::byte((uint8_t(p[1]) & 0x80) | pt);
            // Bytes 8 to 11 hold the SSRC in network order, here 5e ed 00 01.
            for (int i = 0; i < 4; ++i) p[8 + i] = std::byte(kBackSsrc >> (24 - 8 * i));
            if (auto t = weakDown.lock(); t && t->send(std::move(p))) ++forwarded;
        },
        nullptr);

    std::mutex m;
    std::condition_variable cv;
    bool gathered = false;
    pc.onGatheringStateChange([&](rtc::PeerConnection::GatheringState s) {
        std::lock_guard l(m);
        gathered = s == rtc::PeerConnection::GatheringState::Complete;
        cv.notify_all();
    });
    // The offer goes in first, so that the local description made next is the answer to it.
    pc.setRemoteDescription(offer);
    pc.setLocalDescription();
    {
        // The answer is sent once, with no candidates after it, so gathering has to be complete.
        // The predicate also covers completion before this wait began.
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return gathered; }));
    }
    browser.WriteLine(
        nlohmann::json{{"cmd", "answer"}, {"sdp", std::string(*pc.localDescription())}}.dump());
    const auto answered = readEvent("answered", 30s);
    ASSERT_EQ(answered.value("result", ""), "ok") << answered.dump();

    nlohmann::json stats;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Ends at the first report with a decoded frame; the checks below all read that one report.
    while (std::chrono::steady_clock::now() < deadline) {
        stats = readEvent("stats", 30s);
        if (stats.value("framesDecoded", 0) > 0) break;
    }
    // From here on failures do not return, so the connection is still closed and the browser told
    // to quit.
    EXPECT_GT(stats.value("framesDecoded", 0), 0) << stats.dump() << " forwarded " << forwarded;
    EXPECT_EQ(stats.value("codec", ""), "video/H264");
    EXPECT_GT(stats.value("framesEncoded", 0), 0);
    EXPECT_EQ(pc.state(), rtc::PeerConnection::State::Connected);
    EXPECT_FALSE(pc.srtpProfile().empty());
    std::cout << "chromium: SRTP " << pc.srtpProfile() << ", " << forwarded
              << " packets forwarded, browser PLIs " << plis << ", stats " << stats.dump()
              << std::endl;

    pc.close();
    browser.WriteLine(R"({"cmd":"quit"})");
    EXPECT_TRUE(browser.Wait(20s));
}

}  // namespace
