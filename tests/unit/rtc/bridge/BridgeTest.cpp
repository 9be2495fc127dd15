// The bridge without a remote peer: keys, header lengths, configuration from settings, the peer
// table (replacement, owner end, removal, statistics), offers without a media binding, and the
// keyframe throttle.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/Config.h"
#include "common/RtpHeader.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/RtpPacketizationConfig.h"
#include "rtc/bridge/LibDataChannelBridge.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualClock.h"
#include "unit/rtc/TestSdp.h"

namespace {

using namespace std::chrono_literals;

TEST(BridgeTest, PeerKeyAndScopes) {
    EXPECT_EQ(RTC::make_peer_key("17", "p1", "c", "video"), "17|p1|c|video");
    EXPECT_EQ(RTC::make_peer_key("17", "", "", "audio"), "17|||audio");
    EXPECT_EQ(RTC::make_peer_key(RTC::PeerPtr()), "");
    EXPECT_TRUE(RTC::is_audio_scope("audio"));
    EXPECT_TRUE(RTC::is_audio_scope("audio-subscribe"));
    EXPECT_FALSE(RTC::is_audio_scope("video"));
    EXPECT_FALSE(RTC::is_audio_scope("audio "));
}

// The number of peer-layer threads follows the setting, read again for every new peer.
TEST(BridgeTest, LoopCountFromSettingsTable) {
    rtc::SetLoopCount(0);
    const unsigned byDefault = rtc::LoopCount();
    struct Row {
        const char* value;
        unsigned want;
    };
    const std::vector<Row> rows = {
        {"3", 3}, {nullptr, byDefault}, {"6", 6}, {"0", byDefault}, {"-2", byDefault}, {"1", 1},
    };
    for (const auto& row : rows) {
        row.value ? setenv("MV_WEBRTC_LOOPS", row.value, 1) : unsetenv("MV_WEBRTC_LOOPS");
        Common::ReloadEnv();
        RTC::make_webrtc_configuration();
        EXPECT_EQ(rtc::LoopCount(), row.want) << (row.value ? row.value : "unset");
    }
    unsetenv("MV_WEBRTC_LOOPS");
    Common::ReloadEnv();
    rtc::SetLoopCount(0);
}

TEST(BridgeTest, ConfigurationFromSettingsTable) {
    struct Row {
        const char* begin;
        const char* end;
        uint16_t wantBegin, wantEnd;
        const char* log;  // expected on System or Error; empty: nothing about ports
    };
    const std::vector<Row> rows = {
        {nullptr, nullptr, 1024, 65535, ""},
        {"40000", "40049", 40000, 40049, "very small: 40000-40049 (50 ports)"},
        {"40000", "40099", 40000, 40099, "UDP port range configured: 40000-40099"},
        {"40000", "40000", 40000, 40000, "(1 ports)"},
        {"40000", nullptr, 1024, 65535,
         "(MV_WEBRTC_PORT_RANGE_BEGIN=40000, MV_WEBRTC_PORT_RANGE_END=)"},
        {"40010", "40000", 1024, 65535,
         "(MV_WEBRTC_PORT_RANGE_BEGIN=40010, MV_WEBRTC_PORT_RANGE_END=40000)"},
        {"70000", "-5", 1024, 65535, ""},
    };
    for (const auto& row : rows) {
        row.begin ? setenv("MV_WEBRTC_PORT_RANGE_BEGIN", row.begin, 1)
                  : unsetenv("MV_WEBRTC_PORT_RANGE_BEGIN");
        row.end ? setenv("MV_WEBRTC_PORT_RANGE_END", row.end, 1)
                : unsetenv("MV_WEBRTC_PORT_RANGE_END");
        Common::ReloadEnv();
        mvtest::LogCapture log;
        const auto config = RTC::make_webrtc_configuration();
        EXPECT_EQ(config.portRangeBegin, row.wantBegin) << row.begin << "-" << row.end;
        EXPECT_EQ(config.portRangeEnd, row.wantEnd) << row.begin << "-" << row.end;
        if (*row.log) {
            EXPECT_NE(log.Text().find(row.log), std::string::npos) << log.Text();
        } else {
            EXPECT_EQ(log.Text().find("port range"), std::string::npos) << log.Text();
        }
        if (std::string(row.begin ? row.begin : "") == "40000" &&
            std::string(row.end ? row.end : "") == "40099") {
            EXPECT_EQ(log.Text().find("very small"), std::string::npos);
        }
    }
    unsetenv("MV_WEBRTC_PORT_RANGE_BEGIN");
    unsetenv("MV_WEBRTC_PORT_RANGE_END");
    setenv("MV_WEBRTC_BIND_ADDRESS", "localhost", 1);
    Common::ReloadEnv();
    EXPECT_EQ(RTC::make_webrtc_configuration().bindAddress.value_or(""), "127.0.0.1");
    unsetenv("MV_WEBRTC_BIND_ADDRESS");
    Common::ReloadEnv();
    EXPECT_FALSE(RTC::make_webrtc_configuration().bindAddress.has_value());
}

RTC::Offer AudioOffer(std::string owner, std::string peer, uint16_t port) {
    RTC::Offer o;
    o.owner = std::move(owner);
    o.peer_id = std::move(peer);
    o.conference_tag = "c";
    o.scope = "audio";
    o.sdp = rtc_test::BrowserOffer();
    o.device_id = 3;
    o.author_ssrc = 0x1234;
    o.translator_port = port;
    return o;
}

struct Answers {
    std::mutex m;
    std::condition_variable cv;
    int answers = 0;
    RTC::BridgeCallbacks Callbacks() {
        RTC::BridgeCallbacks cb;
        cb.on_answer = [this](const RTC::Answer&) {
            std::lock_guard lock(m);
            ++answers;
            cv.notify_all();
        };
        return cb;
    }
    bool WaitFor(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return answers >= n; });
    }
};

TEST(BridgeTest, PeerTableReplacementOwnerEndAndStats) {
    setenv("MV_WEBRTC_BIND_ADDRESS", "127.0.0.1", 1);
    Common::ReloadEnv();
    mvtest::LogCapture log;
    auto bridge = RTC::CreateLibDataChannelBridge();
    EXPECT_TRUE(bridge->Available());
    Answers answers;
    bridge->HandleBridgeOffer(AudioOffer("17", "p1", 9), answers.Callbacks());
    bridge->HandleBridgeOffer(AudioOffer("17", "p1", 9), answers.Callbacks());  // replaces
    bridge->HandleBridgeOffer(AudioOffer("17", "p2", 9), answers.Callbacks());
    bridge->HandleBridgeOffer(AudioOffer("170", "p1", 9), answers.Callbacks());
    auto noBinding = AudioOffer("18", "p1", 0);
    bridge->HandleBridgeOffer(noBinding, answers.Callbacks());
    ASSERT_TRUE(answers.WaitFor(5)) << "every offer, with or without binding, is answered";

    auto stats = bridge->GetBridgeStats();
    EXPECT_EQ(stats.peers, 4u);
    EXPECT_EQ(stats.publishers, 4u);
    EXPECT_EQ(stats.audio_peers, 4u);
    EXPECT_EQ(stats.conferences, 1u);
    for (const auto& row : stats.peer_stats) {
        EXPECT_TRUE(row.active);
        EXPECT_EQ(row.udp_port == 0, row.owner == "18") << row.owner;
    }
    EXPECT_NE(log.System().find("WebRTC offer has no media binding"), std::string::npos);

    bridge->EndOwner("17");
    stats = bridge->GetBridgeStats();
    ASSERT_EQ(stats.peers, 2u);
    for (const auto& row : stats.peer_stats) EXPECT_NE(row.owner, "17");

    // A candidate for an ended peer is refused with the not-found warning.
    RTC::IceCandidate c;
    c.owner = "17";
    c.peer_id = "p1";
    c.conference_tag = "c";
    c.scope = "audio";
    c.candidate = "candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host";
    bridge->HandleBridgeIceCandidate(c);
    EXPECT_NE(log.System().find("WebRTC ICE candidate ignored, peer not found (key: 17|p1|c|audio)"),
              std::string::npos);

    // A refused SDP leaves nothing behind and answers nothing.
    auto bad = AudioOffer("19", "p1", 9);
    bad.sdp = "not sdp";
    bridge->HandleBridgeOffer(bad, answers.Callbacks());
    EXPECT_EQ(bridge->GetBridgeStats().peers, 2u);
    EXPECT_NE(log.Error().find("WebRTC offer handling failed (peer_id: p1"), std::string::npos);
    bridge.reset();  // closes what is left before it returns
    unsetenv("MV_WEBRTC_BIND_ADDRESS");
    Common::ReloadEnv();
}

// Collects the answers by peer id.
struct AnswerTexts {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, std::string> sdp;  // peer id -> answer
    RTC::BridgeCallbacks Callbacks() {
        RTC::BridgeCallbacks cb;
        cb.on_answer = [this](const RTC::Answer& a) {
            std::lock_guard lock(m);
            sdp[a.peer_id] = a.sdp;
            cv.notify_all();
        };
        return cb;
    }
    std::string WaitFor(const std::string& peer) {
        std::unique_lock lock(m);
        cv.wait_for(lock, 10s, [&] { return sdp.count(peer) != 0; });
        auto it = sdp.find(peer);
        return it == sdp.end() ? "" : it->second;
    }
};

// The browser offer cut down to its session lines and the one section of `type`, which
// becomes mid "0" (a browser opens one connection per medium).
std::string OfferWithOnly(const std::string& type) {
    const std::string full = rtc_test::BrowserOffer();
    const size_t first = full.find("m=");
    std::string head = full.substr(0, first);
    head.replace(head.find("a=group:BUNDLE 0 1"), 18, "a=group:BUNDLE 0");
    const size_t at = full.find("m=" + type + " ");
    const size_t end = full.find("\r\nm=", at);
    std::string section =
        full.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
    const size_t mid = section.find("a=mid:");
    section.replace(mid, section.find("\r\n", mid) - mid, "a=mid:0");
    if (section.find("a=fingerprint:") == std::string::npos) {  // the offer has it once
        const size_t fp = full.find("a=fingerprint:");
        head += full.substr(fp, full.find("\r\n", fp) + 2 - fp);
    }
    return head + section;
}

std::vector<std::string> MediaLines(const std::string& sdp) {
    std::vector<std::string> lines;
    for (size_t at = sdp.find("m="); at != std::string::npos; at = sdp.find("\nm=", at)) {
        if (sdp[at] == '\n') ++at;
        lines.push_back(sdp.substr(at, sdp.find_first_of("\r\n", at) - at));
    }
    return lines;
}

// Each offered section is answered in its own media type: accepted when the scope asks for
// that medium, refused (port 0) otherwise, never taken over by the scope's other medium.
TEST(BridgeTest, SectionsOfAnotherMediumThanTheScopeAreRefusedTable) {
    setenv("MV_WEBRTC_BIND_ADDRESS", "127.0.0.1", 1);
    Common::ReloadEnv();
    struct Row {
        const char* scope;
        std::string sdp;
        std::vector<std::string> wantPrefixes;  // the answer's m= lines, in order
    };
    const std::vector<Row> rows = {
        {"audio", OfferWithOnly("video"), {"m=video 0 "}},
        {"video", OfferWithOnly("audio"), {"m=audio 0 "}},
        {"audio-subscribe", OfferWithOnly("video"), {"m=video 0 "}},
        {"video-subscribe", OfferWithOnly("audio"), {"m=audio 0 "}},
        {"audio", OfferWithOnly("audio"), {"m=audio 9 "}},
        {"video", OfferWithOnly("video"), {"m=video 9 "}},
        // Both media offered, at mid 0 and 1: only the scope's own medium is taken.
        {"audio", rtc_test::BrowserOffer(), {"m=audio 9 ", "m=video 0 "}},
        {"video", rtc_test::BrowserOffer(), {"m=audio 0 ", "m=video 9 "}},
    };
    auto bridge = RTC::CreateLibDataChannelBridge();
    AnswerTexts answers;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        RTC::Offer offer;
        offer.owner = "21";
        offer.peer_id = "p" + std::to_string(i);
        offer.conference_tag = "c";
        offer.scope = row.scope;
        offer.sdp = row.sdp;
        bridge->HandleBridgeOffer(offer, answers.Callbacks());
        const std::string answer = answers.WaitFor(offer.peer_id);
        ASSERT_FALSE(answer.empty()) << "row " << i << ": no answer";
        const auto lines = MediaLines(answer);
        ASSERT_EQ(lines.size(), row.wantPrefixes.size()) << "row " << i << "\n" << answer;
        for (size_t k = 0; k < lines.size(); ++k) {
            EXPECT_EQ(lines[k].rfind(row.wantPrefixes[k], 0), 0u)
                << "row " << i << " (" << row.scope << "), section " << k << ": " << lines[k];
        }
    }
    bridge.reset();
    unsetenv("MV_WEBRTC_BIND_ADDRESS");
    Common::ReloadEnv();
}

// A media socket that cannot start (here: the kernel refuses to connect a loopback socket to
// the broadcast address) fails neither the offer nor the peer: the browser is answered, the
// peer is in the table without a socket (port 0), and the failure is on the Error logger.
TEST(BridgeTest, AMediaSocketThatCannotStartLeavesThePeerAnsweredWithoutMediaTable) {
    setenv("MV_WEBRTC_BIND_ADDRESS", "127.0.0.1", 1);
    Common::ReloadEnv();
    const std::vector<const char*> scopes = {"audio", "audio-subscribe"};
    for (const char* scope : scopes) {
        mvtest::LogCapture log;
        auto bridge = RTC::CreateLibDataChannelBridge();
        AnswerTexts answers;
        RTC::Offer offer = AudioOffer("22", "p1", 9);
        offer.scope = scope;
        offer.receiver_ssrc = 0x5678;
        offer.translator_host = "255.255.255.255";
        bridge->HandleBridgeOffer(offer, answers.Callbacks());
        EXPECT_FALSE(answers.WaitFor("p1").empty()) << scope << ": the offer was not answered";
        const auto stats = bridge->GetBridgeStats();
        ASSERT_EQ(stats.peers, 1u) << scope;
        EXPECT_EQ(stats.peer_stats.at(0).udp_port, 0) << scope;
        EXPECT_NE(log.Error().find("WebRTC media socket could not start"), std::string::npos)
            << log.Error();
        EXPECT_EQ(log.Error().find("WebRTC offer handling failed"), std::string::npos)
            << log.Error();
        EXPECT_NE(log.System().find("udp_port: 0"), std::string::npos) << log.System();
        bridge.reset();
    }
    unsetenv("MV_WEBRTC_BIND_ADDRESS");
    Common::ReloadEnv();
}

// Counts the keyframe requests a track's handler chain is asked for.
class CountingHandler : public rtc::MediaHandler {
public:
    bool requestKeyframe(const rtc::message_callback&) override {
        ++count;
        return true;
    }
    std::atomic<int> count{0};
};

TEST(BridgeTest, KeyframeThrottleTable) {
    RTC::LibDataChannelBridge bridge;
    auto publisher = std::make_shared<RTC::PeerContext>();
    publisher->scope = "video";
    publisher->is_video = true;
    auto track = std::make_shared<rtc::Track>(rtc::Description::Video("0"),
                                              std::weak_ptr<rtc::impl::TrackTransport>());
    auto counter = std::make_shared<CountingHandler>();
    track->setMediaHandler(counter);
    track->open();
    publisher->AddTrack(track);
    struct Row {
        const char* reason;
        int expected;  // requests sent so far
    };
    // Within one throttle window only the unthrottled reasons get through.
    const std::vector<Row> rows = {
        {"publisher-open", 1},       {"browser-rtcp", 1},         {"translator-rtcp", 1},
        {"subscriber-open", 2},      {"first-translator-rtp", 3}, {"keyframe-not-observed", 3},
    };
    for (const auto& row : rows) {
        bridge.requestKeyframeOnPublisherNow(publisher, row.reason, 0, 0);
        EXPECT_EQ(counter->count.load(), row.expected) << row.reason;
    }
    // Once the window has passed, a throttled reason goes through again.
    publisher->keyframe_requested_ms.store(RTC::now_ms() - 701);
    bridge.requestKeyframeOnPublisherNow(publisher, "browser-rtcp", 0, 0);
    EXPECT_EQ(counter->count.load(), 4);
    // An audio publisher is never asked.
    auto audio = std::make_shared<RTC::PeerContext>();
    audio->scope = "audio";
    audio->AddTrack(track);
    bridge.requestKeyframeOnPublisherNow(audio, "publisher-open", 0, 0);
    EXPECT_EQ(counter->count.load(), 4);
}

// A browser whose sends all fail (a full socket under overload) is reported a few times a
// second with its failure count, not once per packet; the next line allowed tells how many
// were held back.
TEST(BridgeTest, FailedSendsToABrowserAreLoggedAtABoundedRate) {
    struct Refusing : rtc::impl::TrackTransport {
        bool sendMedia(const rtc::message_ptr&) override { return false; }
    };
    mvtest::LogCapture log;
    mvtest::ManualClock clock;  // the bridge's log windows pass when the test says so
    mvtest::SharedThrottleTime throttled(clock);
    RTC::LibDataChannelBridge bridge;
    auto transport = std::make_shared<Refusing>();
    auto track = std::make_shared<rtc::Track>(rtc::Description::Audio("0"), transport);
    track->open();
    auto viewer = std::make_shared<RTC::PeerContext>();
    viewer->scope = "audio-subscribe";
    viewer->subscriber = true;
    viewer->is_audio = true;
    viewer->key = "1|p|c|audio-subscribe";
    viewer->AddTrack(track);
    std::vector<uint8_t> rtp(112, 0);
    rtp[0] = 0x80;
    rtp[1] = 111;
    auto countLines = [&] {
        const std::string text = log.Error();
        size_t n = 0;
        for (size_t at = text.find("returned false"); at != std::string::npos;
             at = text.find("returned false", at + 1)) {
            ++n;
        }
        return n;
    };
    constexpr int kPackets = 500;
    for (int i = 0; i < kPackets; ++i) bridge.onTranslatorDatagram(viewer, rtp.data(), rtp.size());
    EXPECT_EQ(viewer->send_failures.load(), uint64_t{kPackets});
    const size_t lines = countLines();
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 20u);  // at most two windows' worth, should the loop straddle a second
    // The next window's first line carries the count of those held back: every failure is
    // either a line or counted in one.
    clock.Advance(1100ms);
    bridge.onTranslatorDatagram(viewer, rtp.data(), rtp.size());
    const std::string text = log.Error();
    const std::regex suppressed("suppressed: ([0-9]+)");
    uint64_t held = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), suppressed);
         it != std::sregex_iterator(); ++it) {
        held += std::stoull((*it)[1].str());
    }
    EXPECT_EQ(countLines() + held, uint64_t{kPackets + 1}) << text;
    EXPECT_NE(text.find("send_failures: " + std::to_string(kPackets + 1)), std::string::npos);
}

// A packet from the translator reaches the browser the same, byte for byte, whether or not the
// translator's reading of its header comes with it: a bare 12-byte header with the browser's
// payload type, then the payload and its padding. The handlers are told the header of what is
// sent (not of what came in), so the sender report counts the same octets either way; a header
// that runs past the packet is still refused.
TEST(BridgeTest, TranslatorHeaderHandedOverSendsThePacketAsReadingItWould) {
    constexpr uint32_t kSsrc = 0x5A5A0001;
    struct Recording : rtc::impl::TrackTransport {
        bool sendMedia(const rtc::message_ptr& m) override {
            if (m && m->size() >= 2 && (static_cast<uint8_t>(m->at(1)) < 200 ||
                                        static_cast<uint8_t>(m->at(1)) > 207)) {
                const auto* d = reinterpret_cast<const uint8_t*>(m->data());
                sent.emplace_back(d, d + m->size());
            }
            return true;
        }
        std::vector<std::vector<uint8_t>> sent;
    };
    // Records the header each packet was sent with, or a reading of it when none was given.
    struct HeaderSeen : rtc::MediaHandler {
        bool outgoingInPlace(const rtc::byte* d, size_t n, const rtc::message_callback&) override {
            seen.push_back(Common::RtpHeader::Parse({reinterpret_cast<const uint8_t*>(d), n}));
            return true;
        }
        bool outgoingRtpInPlace(const rtc::byte*, size_t, const Common::RtpHeader& rtp,
                                const rtc::message_callback&) override {
            seen.push_back(rtp);
            return true;
        }
        std::vector<std::optional<Common::RtpHeader>> seen;
    };
    auto packet = [&](uint8_t first, size_t extraHeader, size_t payload, uint8_t padding) {
        std::vector<uint8_t> p(12 + extraHeader + payload, 0);
        p[0] = first;
        p[1] = 0x80 | 96;  // marker, the author's payload type
        p[3] = 7;
        p[7] = 9;
        for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(kSsrc >> (24 - 8 * i));
        for (size_t i = 12 + extraHeader; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
        if (padding) p.back() = padding;
        return p;
    };
    auto csrcAndExtension = packet(0xB2, 8 + 12, 40, 4);  // two CSRCs, 8 bytes of extension
    csrcAndExtension[20 + 3] = 2;
    auto extension = packet(0x90, 8, 30, 0);
    extension[12 + 3] = 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        bool sent;
    };
    const Case cases[] = {
        {"fixed header", packet(0x80, 0, 30, 0), true},
        {"fixed header and padding", packet(0xA0, 0, 30, 6), true},
        {"CSRCs, extension and padding", csrcAndExtension, true},
        {"extension", extension, true},
        {"CSRC list past the end", packet(0x8F, 0, 30, 0), false},
        {"header alone", packet(0x82, 8, 0, 0), false},
    };
    RTC::LibDataChannelBridge bridge;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto translators = Common::RtpHeader::Parse(c.packet);
        std::vector<std::vector<uint8_t>> sent[2];
        uint32_t octets[2] = {};
        for (int given = 0; given < 2; ++given) {
            auto transport = std::make_shared<Recording>();
            auto track = std::make_shared<rtc::Track>(rtc::Description::Audio("0"), transport);
            auto reporter = std::make_shared<rtc::RtcpSrReporter>(
                std::make_shared<rtc::RtpPacketizationConfig>(kSsrc, "audio-send", 111, 48000));
            auto seen = std::make_shared<HeaderSeen>();
            reporter->addToChain(seen);
            track->setMediaHandler(reporter);
            track->open();
            auto viewer = std::make_shared<RTC::PeerContext>();
            viewer->scope = "audio-subscribe";
            viewer->subscriber = true;
            viewer->is_audio = true;
            viewer->audio_payload_type.store(109);
            viewer->key = "1|p|c|audio-subscribe";
            viewer->AddTrack(track);
            // The translator hands a header over only for what it read as RTP.
            const Common::RtpHeader* header = given && translators ? &*translators : nullptr;
            bridge.onTranslatorDatagram(viewer, c.packet.data(), c.packet.size(), header);
            sent[given] = transport->sent;
            octets[given] = reporter->octetCount();
            ASSERT_EQ(seen->seen.size(), c.sent ? 1u : 0u);
            EXPECT_EQ(viewer->invalid_rtp_packets.load(), c.sent ? 0u : 1u);
            if (!c.sent) continue;
            ASSERT_EQ(transport->sent.size(), 1u);
            const std::vector<uint8_t>& out = transport->sent[0];
            const auto read = Common::RtpHeader::Parse(out);
            ASSERT_TRUE(read.has_value());
            const auto& told = seen->seen[0];
            ASSERT_TRUE(told.has_value());
            EXPECT_EQ(told->headerSize, 12u);
            EXPECT_EQ(told->headerSize, read->headerSize);
            EXPECT_EQ(told->csrcCount, read->csrcCount);
            EXPECT_EQ(told->extension, read->extension);
            EXPECT_EQ(told->paddingSize, read->paddingSize);
            EXPECT_EQ(told->payloadSize, read->payloadSize);
            EXPECT_EQ(told->payloadType, 109);
            EXPECT_EQ(told->payloadType, read->payloadType);
            EXPECT_EQ(told->marker, read->marker);
            EXPECT_EQ(told->seq, read->seq);
            EXPECT_EQ(told->timestamp, read->timestamp);
            EXPECT_EQ(told->ssrc, read->ssrc);
            EXPECT_EQ(reporter->packetCount(), 1u);
            EXPECT_EQ(octets[given], out.size() - 12);
        }
        EXPECT_EQ(sent[0], sent[1]);
        EXPECT_EQ(octets[0], octets[1]);
    }
}

}  // namespace
