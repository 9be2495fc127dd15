// End to end against an independent peer: python3-aiortc offers audio and video on loopback,
// the layer answers; ICE, DTLS-SRTP, media both ways and the RTCP handlers are checked on the
// wire as aiortc sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "Subprocess.h"
#include "rtc/Global.h"
#include "rtc/PeerConnection.h"
#include "rtc/PliHandler.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpReceivingSession.h"
#include "rtc/RtcpSrReporter.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kVideoSsrc = 0x11223344;

// Collects what the layer's callbacks report, for waiting on it from the test thread.
struct Observed {
    std::mutex mutex;
    std::condition_variable cv;
    rtc::PeerConnection::GatheringState gathering = rtc::PeerConnection::GatheringState::New;
    rtc::PeerConnection::State state = rtc::PeerConnection::State::New;
    int opened = 0;
    int plis = 0;
    std::map<std::string, int> rtpByMid;  // decrypted RTP with the negotiated payload type
    std::map<std::string, int> rtcpByMid;

    template <typename P>
    bool WaitFor(P pred, std::chrono::seconds timeout = 30s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, pred);
    }
    template <typename F>
    void Update(F f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        cv.notify_all();
    }
};

struct Offered {
    std::string mid;
    int payloadType = -1;
};

Offered FindCodec(const rtc::Description& offer, const std::string& type,
                  const std::string& format) {
    for (int i = 0; i < offer.mediaCount(); ++i) {
        const auto* m = offer.media(i);
        if (m->type() != type) continue;
        for (int pt : m->payloadTypes()) {
            const auto* map = m->rtpMap(pt);
            std::string f = map ? map->format : "";
            std::transform(f.begin(), f.end(), f.begin(), ::tolower);
            if (f == format) return {m->mid(), pt};
        }
    }
    return {};
}

class AiortcPeer {
public:
    AiortcPeer()
        : child_({"/usr/bin/python3", std::string(MV_SOURCE_DIR) + "/tests/tools/aiortc_peer.py"}) {
    }
    ~AiortcPeer() {
        try {
            child_.WriteLine(R"({"cmd":"quit"})");
        } catch (...) {
        }
        child_.Wait(5s);
    }

    void Send(const nlohmann::json& j) { child_.WriteLine(j.dump()); }

    // Reads events until `pred` holds for one of them.
    template <typename P>
    std::optional<nlohmann::json> WaitEvent(P pred, std::chrono::seconds timeout = 30s) {
        const auto deadline = Clock::now() + timeout;
        while (auto line = child_.ReadLine(deadline)) {
            auto j = nlohmann::json::parse(*line, nullptr, false);
            if (j.is_discarded()) continue;
            events_.push_back(j);
            if (pred(j)) return j;
        }
        return std::nullopt;
    }

    const std::vector<nlohmann::json>& events() const { return events_; }

private:
    rtc_test::Subprocess child_;
    std::vector<nlohmann::json> events_;
};

// A lossy link: drops the outgoing RTP packet with one sequence number, after the NACK
// responder has kept it. (A retransmission of a packet that did arrive would be refused by the
// receiver's SRTP replay check, as it should.)
class DropOne : public rtc::MediaHandler {
public:
    explicit DropOne(uint16_t seq) : seq_(seq) {}
    void outgoing(rtc::message_vector& messages, const rtc::message_callback&) override {
        std::erase_if(messages, [&](const rtc::message_ptr& m) {
            return m->size() >= 12 && uint8_t((*m)[1]) < 192 &&
                   (uint16_t(uint8_t((*m)[2])) << 8 | uint8_t((*m)[3])) == seq_;
        });
    }

private:
    const uint16_t seq_;
};

std::vector<std::byte> MakeRtp(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc) {
    std::vector<std::byte> p(12 + 100);
    p[0] = std::byte{0x80};
    p[1] = std::byte(pt);
    p[2] = std::byte(seq >> 8);
    p[3] = std::byte(seq & 0xff);
    for (int i = 0; i < 4; ++i) p[4 + i] = std::byte(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = std::byte(ssrc >> (24 - 8 * i));
    for (size_t i = 12; i < p.size(); ++i) p[i] = std::byte((seq + i) & 0xff);
    return p;
}

TEST(AiortcPeerTest, MediaAndRtcpFlowBothWays) {
    AiortcPeer peer;
    auto offerEvent = peer.WaitEvent([](const auto& j) { return j["event"] == "offer"; });
    ASSERT_TRUE(offerEvent) << "aiortc produced no offer";
    rtc::Description offer(offerEvent->at("sdp").template get<std::string>(), "offer");
    const Offered video = FindCodec(offer, "video", "h264");
    const Offered audio = FindCodec(offer, "audio", "opus");
    ASSERT_GE(video.payloadType, 0);
    ASSERT_GE(audio.payloadType, 0);

    rtc::Configuration config;
    config.bindAddress = "127.0.0.1";
    // `seen` outlives the connection, and the loops' last callbacks run before it goes:
    // closing stops new callbacks, and Synchronize waits out one already running.
    Observed seen;
    struct DrainLoops {
        ~DrainLoops() { rtc::Synchronize(); }
    } drain;
    rtc::PeerConnection pc(config);

    rtc::Description::Video videoMedia(video.mid, rtc::Description::Direction::SendRecv);
    videoMedia.addH264Codec(video.payloadType);
    videoMedia.addSSRC(kVideoSsrc, "video-send");
    auto videoTrack = pc.addTrack(videoMedia);
    auto rtpConfig = std::make_shared<rtc::RtpPacketizationConfig>(
        kVideoSsrc, "video-send", static_cast<uint8_t>(video.payloadType), 90000);
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(rtpConfig);
    auto nack = std::make_shared<rtc::RtcpNackResponder>(512);
    reporter->addToChain(nack);
    reporter->addToChain(std::make_shared<DropOne>(1010));
    videoTrack->setMediaHandler(reporter);
    videoTrack->chainMediaHandler(
        std::make_shared<rtc::PliHandler>([&] { seen.Update([&] { ++seen.plis; }); }));
    videoTrack->chainMediaHandler(std::make_shared<rtc::RtcpReceivingSession>());

    rtc::Description::Audio audioMedia(audio.mid, rtc::Description::Direction::RecvOnly);
    audioMedia.addOpusCodec(audio.payloadType);
    auto audioTrack = pc.addTrack(audioMedia);

    for (auto& [track, pt] :
         {std::pair{videoTrack, video.payloadType}, std::pair{audioTrack, audio.payloadType}}) {
        const std::string mid = track->mid();
        track->onOpen([&seen] { seen.Update([&] { ++seen.opened; }); });
        track->onMessage(
            [&seen, mid, pt = pt](rtc::binary data) {
                const bool rtcp =
                    data.size() >= 2 && uint8_t(data[1]) >= 192 && uint8_t(data[1]) <= 223;
                seen.Update([&] {
                    if (rtcp)
                        ++seen.rtcpByMid[mid];
                    else if ((uint8_t(data[1]) & 0x7f) == pt)
                        ++seen.rtpByMid[mid];
                });
            },
            nullptr);
    }
    pc.onGatheringStateChange([&](auto s) { seen.Update([&] { seen.gathering = s; }); });
    pc.onStateChange([&](auto s) { seen.Update([&] { seen.state = s; }); });

    pc.setRemoteDescription(offer);
    pc.setLocalDescription();
    ASSERT_TRUE(seen.WaitFor(
        [&] { return seen.gathering == rtc::PeerConnection::GatheringState::Complete; }));
    const std::string answer = std::string(*pc.localDescription());
    peer.Send({{"cmd", "answer"}, {"sdp", answer}});

    ASSERT_TRUE(seen.WaitFor([&] { return seen.opened == 2; })) << "tracks did not open";
    EXPECT_EQ(seen.state, rtc::PeerConnection::State::Connected);
    EXPECT_EQ(pc.srtpProfile(), "AES_CM_128_HMAC_SHA1_80");
    for (uint16_t port : pc.localPorts()) EXPECT_GE(port, 1024);

    // aiortc's own encoders send Opus and H.264; the layer delivers them decrypted.
    ASSERT_TRUE(seen.WaitFor([&] {
        return seen.rtpByMid[video.mid] >= 5 && seen.rtpByMid[audio.mid] >= 5;
    })) << "no decrypted RTP from aiortc";

    // RTP sent by the layer reaches aiortc's video receiver, with a sender report first.
    for (uint16_t seq = 1000; seq < 1050; ++seq) {
        auto p = MakeRtp(static_cast<uint8_t>(video.payloadType), seq, 90 * seq, kVideoSsrc);
        // The dropped packet counts as not sent.
        EXPECT_EQ(videoTrack->send(p.data(), p.size()), seq != 1010);
    }
    std::set<int> got;
    ASSERT_TRUE(peer.WaitEvent([&](const auto& j) {
        if (j["event"] == "rtp" && j["ssrc"] == kVideoSsrc)
            got.insert(j["seq"].template get<int>());
        return got.size() == 49;
    })) << "aiortc received "
        << got.size() << " of 49 packets";
    EXPECT_EQ(got.count(1010), 0u);
    const auto sr = std::find_if(peer.events().begin(), peer.events().end(), [](const auto& j) {
        return j["event"] == "sr" && j["ssrc"] == kVideoSsrc;
    });
    if (sr == peer.events().end()) {
        EXPECT_TRUE(peer.WaitEvent(
            [](const auto& j) { return j["event"] == "sr" && j["ssrc"] == kVideoSsrc; }));
    }

    // A NACK from aiortc is answered from the history: the lost packet arrives.
    peer.Send({{"cmd", "nack"}, {"ssrc", kVideoSsrc}, {"seqs", {1010}}});
    EXPECT_TRUE(peer.WaitEvent([](const auto& j) {
        return j["event"] == "rtp" && j["ssrc"] == kVideoSsrc && j["seq"] == 1010;
    })) << "NACK not answered";
    EXPECT_EQ(nack->retransmitted(), 1u);

    // A NACK from aiortc naming all 50 packets is answered with at most the per-NACK cap; a
    // later one-packet NACK marks when the large one has been handled.
    {
        std::vector<int> all;
        for (int seq = 1000; seq < 1050; ++seq) all.push_back(seq);
        peer.Send({{"cmd", "nack"}, {"ssrc", kVideoSsrc}, {"seqs", all}});
        peer.Send({{"cmd", "nack"}, {"ssrc", kVideoSsrc}, {"seqs", {1049}}});
        const uint64_t expected = 1 + rtc::RtcpNackResponder::DefaultMaxPerNack + 1;
        EXPECT_TRUE(seen.WaitFor([&] { return nack->retransmitted() >= expected; }))
            << "large NACK not answered: " << nack->retransmitted();
        EXPECT_EQ(nack->retransmitted(), expected);
    }

    // A PLI from aiortc reaches the PliHandler.
    peer.Send({{"cmd", "pli"}, {"ssrc", kVideoSsrc}});
    EXPECT_TRUE(seen.WaitFor([&] { return seen.plis >= 1; })) << "PLI not seen";

    // The layer's keyframe request reaches aiortc's video sender as a PLI.
    EXPECT_TRUE(videoTrack->requestKeyframe());
    EXPECT_TRUE(peer.WaitEvent([](const auto& j) { return j["event"] == "pli"; }))
        << "aiortc saw no PLI";
    // The audio track has no handler that can ask for a keyframe.
    EXPECT_FALSE(audioTrack->requestKeyframe());

    pc.close();
    EXPECT_EQ(pc.state(), rtc::PeerConnection::State::Closed);
    EXPECT_FALSE(videoTrack->isOpen());
}

}  // namespace
