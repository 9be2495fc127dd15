// The bridge end to end against an independent WebRTC peer (python3-aiortc) that trickles ICE
// like a browser: the answer goes out before the bridge's candidates, and the peer's candidates
// arrive through HandleBridgeIceCandidate. Behind the bridge sits a plain UDP receiver (a
// translator's port) or the real relay translator.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/Config.h"
#include "rtc/bridge/ILibDataChannelBridge.h"
#include "rtc/bridge/SdpCodec.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackUdp.h"
#include "translator/Translator.h"
#include "unit/rtc/Subprocess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A UDP socket on 127.0.0.1 standing for a translator's port.
class UdpPort : mvtest::LoopbackUdp {
public:
    uint16_t port() const { return LoopbackUdp::port; }
    // One datagram and its source port, or nothing within the timeout.
    std::optional<std::pair<std::vector<uint8_t>, uint16_t>> Receive(std::chrono::milliseconds t) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(t.count())) <= 0) return std::nullopt;
        std::vector<uint8_t> buf(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                             &len);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return std::make_pair(buf, ntohs(from.sin_port));
    }
    void SendTo(uint16_t port, const std::vector<uint8_t>& data) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
};

uint32_t Ssrc(const std::vector<uint8_t>& p) {
    return uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
}

// One aiortc peer driven through the bridge, the way the signalling would drive a browser.
class Browser {
public:
    Browser(RTC::ILibDataChannelBridge& bridge, std::string role, RTC::Offer offer)
        : bridge_(bridge),
          child_({"/usr/bin/python3",
                  std::string(MV_SOURCE_DIR) + "/tests/tools/aiortc_bridge_peer.py", role}),
          offer_(std::move(offer)) {}
    ~Browser() { Quit(); }

    void Quit() {
        try {
            child_.WriteLine(R"({"cmd":"quit"})");
        } catch (...) {
        }
        child_.Wait(5s);
    }

    RTC::BridgeCallbacks Callbacks() {
        RTC::BridgeCallbacks cb;
        cb.on_answer = [this](const RTC::Answer& a) {
            std::lock_guard lock(mutex_);
            order_.push_back("answer");
            answer_ = a.sdp;
            Write({{"cmd", "answer"}, {"sdp", a.sdp}});
        };
        cb.on_local_candidate = [this](const RTC::LocalIceCandidate& c) {
            std::lock_guard lock(mutex_);
            order_.push_back("candidate");
            Write({{"cmd", "candidate"}, {"candidate", c.candidate}, {"mid", c.sdp_mid}});
        };
        cb.on_peer_state = [this](std::string_view key, int state) {
            std::lock_guard lock(mutex_);
            endedStates_.push_back(state);
        };
        return cb;
    }

    // Reads the peer's events, handing its offer and candidates to the bridge, until `pred`.
    template <typename P>
    std::optional<nlohmann::json> WaitEvent(P pred, std::chrono::milliseconds timeout = 30s) {
        const auto deadline = Clock::now() + timeout;
        while (auto line = child_.ReadLine(deadline)) {
            auto j = nlohmann::json::parse(*line, nullptr, false);
            if (j.is_discarded()) continue;
            if (j["event"] == "offer") {
                offer_.sdp = j["sdp"];
                bridge_.HandleBridgeOffer(offer_, Callbacks());
            } else if (j["event"] == "candidate") {
                RTC::IceCandidate c;
                c.owner = offer_.owner;
                c.peer_id = offer_.peer_id;
                c.conference_tag = offer_.conference_tag;
                c.scope = offer_.scope;
                c.candidate = j["candidate"];
                c.sdp_mid = j["mid"].is_string() ? j["mid"].get<std::string>() : "";
                bridge_.HandleBridgeIceCandidate(c);
                ++remoteCandidates_;
            }
            events_.push_back(j);
            if (pred(j)) return j;
        }
        return std::nullopt;
    }
    void Send(const nlohmann::json& j) {
        std::lock_guard lock(mutex_);
        Write(j);
    }

    std::vector<std::string> Order() {
        std::lock_guard lock(mutex_);
        return order_;
    }
    std::string AnswerSdp() {
        std::lock_guard lock(mutex_);
        return answer_;
    }
    std::vector<int> EndedStates() {
        std::lock_guard lock(mutex_);
        return endedStates_;
    }
    int remoteCandidates() const { return remoteCandidates_; }
    const std::vector<nlohmann::json>& events() const { return events_; }

private:
    void Write(const nlohmann::json& j) {
        try {
            child_.WriteLine(j.dump());
        } catch (...) {
        }
    }

    RTC::ILibDataChannelBridge& bridge_;
    rtc_test::Subprocess child_;
    RTC::Offer offer_;
    std::mutex mutex_;
    std::vector<std::string> order_;  // guarded by mutex_
    std::string answer_;              // guarded by mutex_
    std::vector<int> endedStates_;    // guarded by mutex_
    int remoteCandidates_ = 0;
    std::vector<nlohmann::json> events_;
};

RTC::Offer MakeOffer(std::string owner, std::string scope, uint32_t author, uint32_t receiver,
                     uint16_t port, std::string key) {
    RTC::Offer o;
    o.owner = std::move(owner);
    o.peer_id = "pc-" + scope;
    o.conference_tag = "conf1";
    o.scope = std::move(scope);
    o.device_id = 5;
    o.author_ssrc = author;
    o.receiver_ssrc = receiver;
    o.translator_port = port;
    o.translator_host = "localhost";  // a host name: resolved once, at the offer
    o.proof_key = std::move(key);
    return o;
}

const RTC::BridgeStats::Peer* FindPeer(const RTC::BridgeStats& s, const std::string& scope) {
    for (const auto& p : s.peer_stats)
        if (p.scope == scope) return &p;
    return nullptr;
}

bool PortIsFree(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// ICE stays on loopback: the bridge's peers bind 127.0.0.1, named as a host.
class BridgeAiortcTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("MV_WEBRTC_BIND_ADDRESS", "localhost", 1);
        Common::ReloadEnv();
    }
    void TearDown() override {
        unsetenv("MV_WEBRTC_BIND_ADDRESS");
        Common::ReloadEnv();
    }
};

using mvtest::Eventually;

TEST_F(BridgeAiortcTest, PublishedAudioReachesTranslatorPortWithAuthorSsrc) {
    constexpr uint32_t kAuthor = 0x0A0B0C0D;
    UdpPort translator;
    // Declared before the bridge so that they outlive it: the bridge's destructor ends the
    // peers still open and reports them through the callbacks, which write into them.
    std::optional<Browser> browserSlot;
    auto bridge = RTC::CreateLibDataChannelBridge();
    Browser& browser =
        browserSlot.emplace(*bridge, "publish-audio",
                            MakeOffer("41", "audio", kAuthor, 0, translator.port(), "s3cret"));
    ASSERT_TRUE(browser.WaitEvent([](const auto& j) {
        return j["event"] == "state" && j["state"] == "connected";
    })) << "aiortc did not connect";

    // The key packet proves the loopback address first; then normalised RTP follows.
    auto first = translator.Receive(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first.size(), 12u + 6u);
    EXPECT_EQ(Ssrc(first->first), kAuthor);
    EXPECT_EQ(std::string(first->first.begin() + 12, first->first.end()), "s3cret");
    const uint16_t bridgePort = first->second;

    int rtp = 0;
    while (rtp < 25) {
        auto d = translator.Receive(5s);
        ASSERT_TRUE(d) << "audio stopped after " << rtp << " packets";
        const auto& p = d->first;
        ASSERT_GE(p.size(), 13u);
        EXPECT_EQ(p[0] & 0xDF, 0x80) << "no CSRCs, no extension";
        EXPECT_EQ(p[1] & 0x7F, 111);
        EXPECT_EQ(Ssrc(p), kAuthor);
        EXPECT_EQ(d->second, bridgePort);
        ++rtp;
    }

    // Trickle: the answer preceded every candidate, and the peer's candidates went in one by one.
    const auto order = browser.Order();
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "answer");
    EXPECT_GE(std::count(order.begin(), order.end(), "candidate"), 1);
    EXPECT_GE(browser.remoteCandidates(), 1);
    EXPECT_EQ(browser.AnswerSdp().find("a=candidate"), std::string::npos);

    // The count follows the send it counts.
    EXPECT_TRUE(Eventually([&] { return bridge->GetBridgeStats().browser_rtp_packets >= 25; }, 2s));
    auto stats = bridge->GetBridgeStats();
    EXPECT_EQ(stats.peers, 1u);
    EXPECT_EQ(stats.publishers, 1u);
    EXPECT_EQ(stats.audio_peers, 1u);
    ASSERT_EQ(stats.peer_stats.size(), 1u);
    EXPECT_EQ(stats.peer_stats[0].udp_port, bridgePort);

    // Closing the page ends the peer and frees its port.
    browser.Quit();
    EXPECT_TRUE(Eventually([&] { return bridge->GetBridgeStats().peers == 0; }, 15s))
        << "the closed peer stayed in the table";
    EXPECT_TRUE(Eventually([&] { return PortIsFree(bridgePort); }, 5s));
    const auto ended = browser.EndedStates();
    ASSERT_FALSE(ended.empty());
    EXPECT_TRUE(ended.front() == 4 || ended.front() == 5);
}

TEST_F(BridgeAiortcTest, VideoThroughRelayToSubscriberWithGateAndThrottledPli) {
    constexpr uint32_t kAuthor = 0x11111111;
    constexpr uint32_t kReceiver = 0x22222222;
    Translator::Translator relay;
    ASSERT_TRUE(relay.Start(0, false));
    // The sessions' hosts are elsewhere: only the key packets can prove the bridge's sockets.
    relay.AddTranslation(kAuthor, {Transport::Address("192.0.2.10", 0), "pub-key"});
    relay.AddReceiver(kAuthor, kReceiver, {Transport::Address("192.0.2.11", 0), "sub-key"});

    // Declared before the bridge so that they outlive it: the bridge's destructor ends the
    // peers still open and reports them through the callbacks, which write into them.
    std::optional<Browser> publisherSlot;
    std::optional<Browser> subscriberSlot;
    auto bridge = RTC::CreateLibDataChannelBridge();
    Browser& publisher = publisherSlot.emplace(
        *bridge, "publish-video", MakeOffer("7", "video", kAuthor, 0, relay.GetPort(), "pub-key"));
    ASSERT_TRUE(publisher.WaitEvent(
        [](const auto& j) { return j["event"] == "state" && j["state"] == "connected"; }));
    Browser& subscriber = subscriberSlot.emplace(
        *bridge, "subscribe-video",
        MakeOffer("8", "video-subscribe", kAuthor, kReceiver, relay.GetPort(), "sub-key"));
    // The first packet the subscriber sees belongs to a picture that begins with an IDR.
    auto firstRtp = subscriber.WaitEvent([](const auto& j) { return j["event"] == "rtp"; });
    ASSERT_TRUE(firstRtp) << "no video reached the subscriber";
    const auto h264 = RTC::get_h264_candidates(subscriber.AnswerSdp());
    ASSERT_EQ(h264.size(), 1u);
    EXPECT_EQ(firstRtp->at("pt").get<int>(), h264[0].payload_type);
    EXPECT_EQ(firstRtp->at("ssrc").get<uint32_t>(), kAuthor);
    // Either the first packet begins the IDR, or it carries that picture's parameter sets.
    auto idrStart = [](const nlohmann::json& j) {
        if (j["event"] != "rtp") return false;
        const int nal = j["nal"], fu = j["fu"];
        return nal == 5 || nal == 24 || (nal == 28 && (fu & 0x80) && (fu & 0x1F) == 5);
    };
    if (!idrStart(*firstRtp)) {
        const int nal = firstRtp->at("nal");
        EXPECT_TRUE(nal == 7 || nal == 8) << "video released before its IDR (nal " << nal << ")";
        const auto idr = subscriber.WaitEvent(idrStart, 5s);
        ASSERT_TRUE(idr);
        EXPECT_EQ(idr->at("ts").get<uint32_t>(), firstRtp->at("ts").get<uint32_t>());
    }

    // It decodes, and keeps decoding.
    auto frames = subscriber.WaitEvent([](const auto& j) {
        return j["event"] == "frame" && j["count"].template get<int>() >= 10;
    });
    ASSERT_TRUE(frames) << "the subscriber decoded no frames";
    ASSERT_TRUE(subscriber.WaitEvent([](const auto& j) {
        return j["event"] == "frame" && j["count"].template get<int>() >= 30;
    })) << "decoding stalled";

    // A burst of subscriber PLIs reaches the publisher at most once per throttle window (the
    // retries for a keyframe that does not come are throttled the same way).
    publisher.WaitEvent([](const auto&) { return false; }, 300ms);  // what came before
    const size_t before = publisher.events().size();
    for (int i = 0; i < 12; ++i) {
        subscriber.Send({{"cmd", "pli"}});
        subscriber.WaitEvent([](const auto&) { return false; }, 100ms);
    }
    publisher.WaitEvent([](const auto&) { return false; }, 1500ms);
    std::vector<double> plis;
    for (size_t i = before; i < publisher.events().size(); ++i) {
        if (publisher.events()[i]["event"] == "pli") plis.push_back(publisher.events()[i]["t"]);
    }
    ASSERT_GE(plis.size(), 1u) << "no subscriber PLI reached the publisher";
    EXPECT_LE(plis.size(), 4u);
    for (size_t i = 1; i < plis.size(); ++i) EXPECT_GE(plis[i] - plis[i - 1], 0.65);

    auto stats = bridge->GetBridgeStats();
    EXPECT_EQ(stats.peers, 2u);
    EXPECT_EQ(stats.subscribers, 1u);
    EXPECT_EQ(stats.video_peers, 2u);
    EXPECT_EQ(stats.conferences, 1u);
    EXPECT_GT(stats.translator_rtp_packets, 0u);
    EXPECT_EQ(relay.GetStatsSnapshot().unproven_dropped_total, 0u);

    // Ending the owner frees the subscriber's peer and port.
    const auto* sub = FindPeer(stats, "video-subscribe");
    ASSERT_TRUE(sub);
    const uint16_t subPort = sub->udp_port;
    bridge->EndOwner("8");
    EXPECT_EQ(bridge->GetBridgeStats().peers, 1u);
    EXPECT_TRUE(Eventually([&] { return PortIsFree(subPort); }, 5s));
}

}  // namespace

namespace {

TEST_F(BridgeAiortcTest, AudioThroughRelayToSubscriber) {
    constexpr uint32_t kAuthor = 0x33333333;
    constexpr uint32_t kReceiver = 0x44444444;
    Translator::Translator relay;
    ASSERT_TRUE(relay.Start(0, false));
    relay.AddTranslation(kAuthor, {Transport::Address("192.0.2.10", 0), "pub-key"});
    relay.AddReceiver(kAuthor, kReceiver, {Transport::Address("192.0.2.11", 0), "sub-key"});

    // Declared before the bridge so that they outlive it: the bridge's destructor ends the
    // peers still open and reports them through the callbacks, which write into them.
    std::optional<Browser> publisherSlot;
    std::optional<Browser> subscriberSlot;
    auto bridge = RTC::CreateLibDataChannelBridge();
    Browser& publisher = publisherSlot.emplace(
        *bridge, "publish-audio", MakeOffer("7", "audio", kAuthor, 0, relay.GetPort(), "pub-key"));
    ASSERT_TRUE(publisher.WaitEvent(
        [](const auto& j) { return j["event"] == "state" && j["state"] == "connected"; }));
    Browser& subscriber = subscriberSlot.emplace(
        *bridge, "subscribe-audio",
        MakeOffer("8", "audio-subscribe", kAuthor, kReceiver, relay.GetPort(), "sub-key"));
    auto rtp = subscriber.WaitEvent([](const auto& j) { return j["event"] == "rtp"; });
    ASSERT_TRUE(rtp) << "no audio reached the subscriber";
    const auto codecs = RTC::parse_sdp_codec_candidates(subscriber.AnswerSdp());
    ASSERT_EQ(codecs.size(), 1u);
    EXPECT_EQ(codecs[0].encoding_name, "opus");
    EXPECT_EQ(rtp->at("pt").get<int>(), codecs[0].payload_type);
    EXPECT_EQ(rtp->at("ssrc").get<uint32_t>(), kAuthor);
    ASSERT_TRUE(subscriber.WaitEvent([](const auto& j) {
        return j["event"] == "frame" && j["count"].template get<int>() >= 20;
    })) << "the subscriber decoded no audio";
    const auto stats = bridge->GetBridgeStats();
    EXPECT_EQ(stats.audio_peers, 2u);
    EXPECT_GT(stats.translator_rtp_packets, 0u);
    EXPECT_EQ(stats.invalid_rtp_packets, 0u);
}

}  // namespace
