// Headless Chromium through the bridge and the real relay, inside a network namespace of the
// test's own with only lo up: one page publishes its fake camera as H.264, a second peer
// connection of the page subscribes to it and decodes it. ICE trickles both ways. A plain UDP
// receiver on the translator's port gets the published stream under the author's SSRC.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/Config.h"
#include "rtc/bridge/ILibDataChannelBridge.h"
#include "tests/support/Eventually.h"
#include "tests/support/NetNamespace.h"
#include "translator/Translator.h"
#include "unit/rtc/Subprocess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kAuthor = 0x51515151;
constexpr uint32_t kReceiver = 0x52525252;
constexpr uint32_t kPlainReceiver = 0x53535353;

// Drives the browser process over line-delimited JSON and plays the signalling server between it
// and the bridge. Bridge callbacks touch just the child's input and order_, both under a lock;
// offers_ and remoteCandidates_ have none, so Offer, WaitEvent and RemoteCandidates must stay on
// one thread.
class Page {
public:
    explicit Page(RTC::ILibDataChannelBridge& bridge)
        : bridge_(bridge),
          child_({"/usr/bin/python3",
                  std::string(MV_SOURCE_DIR) + "/tests/tools/chromium_bridge_peer.py"},
                 true) {}
    // The test destroys the bridge before the page, so nothing here may use bridge_.
    ~Page() {
        Send({{"cmd", "quit"}});
        child_.Wait(20s);
    }
    void Send(const nlohmann::json& j) {
        // The bridge's callbacks write to the page as well as the test, and two interleaved lines
        // would break the JSON framing.
        std::lock_guard lock(mutex_);
        // A failed write is dropped, since the destructor also comes through here and an exception
        // leaving it would end the process. A lost command shows up as a timeout in WaitEvent.
        try {
            child_.WriteLine(j.dump());
        } catch (...) {
        }
    }
    // Stores the offer without its SDP before asking the page for one: WaitEvent looks it up by
    // role when the page's "offer" event comes back.
    void Offer(const std::string& role, RTC::Offer offer) {
        offers_[role] = std::move(offer);
        Send({{"cmd", "offer"}, {"role", role}});
    }
    RTC::BridgeCallbacks Callbacks(const std::string& role) {
        RTC::BridgeCallbacks cb;
        cb.on_answer = [this, role](const RTC::Answer& a) {
            {
                // The inner block releases orderMutex_ before Send takes mutex_, so the two locks
                // are never held together.
                std::lock_guard lock(orderMutex_);
                order_[role].push_back("answer");
            }
            Send({{"cmd", "answer"}, {"role", role}, {"sdp", a.sdp}});
        };
        cb.on_local_candidate = [this, role](const RTC::LocalIceCandidate& c) {
            {
                std::lock_guard lock(orderMutex_);
                order_[role].push_back("candidate");
            }
            Send({{"cmd", "candidate"}, {"role", role}, {"candidate", c.candidate},
                  {"mid", c.sdp_mid}});
        };
        // End reports share the list with answers and candidates, so a peer that ends before
        // answering has "ended:" as its first entry and fails the order check.
        cb.on_peer_state = [this, role](std::string_view, int state) {
            std::lock_guard lock(orderMutex_);
            order_[role].push_back("ended:" + std::to_string(state));
        };
        return cb;
    }
    // Reads events, handing offers and candidates to the bridge, until `pred` holds.
    template <typename P>
    std::optional<nlohmann::json> WaitEvent(P pred, std::chrono::milliseconds timeout) {
        // One deadline covers the whole wait; a steady flow of events does not extend it.
        const auto deadline = Clock::now() + timeout;
        while (auto line = child_.ReadLine(deadline)) {
            // Parsing without exceptions lets stray output that is not JSON be skipped.
            auto j = nlohmann::json::parse(*line, nullptr, false);
            if (j.is_discarded()) continue;
            const std::string event = j.value("event", "");
            const std::string role = j.value("role", "");
            if (event == "offer") {
                // A copy, so the stored entry stays free of SDP and keeps serving the candidates
                // that follow.
                auto offer = offers_[role];
                offer.sdp = j["sdp"];
                bridge_.HandleBridgeOffer(offer, Callbacks(role));
            } else if (event == "candidate") {
                // The bridge finds a peer by owner, peer id, conference tag and scope, here
                // "21|pc-video|room|video" for the publisher. All four must equal the offer's, or
                // the candidate is ignored as belonging to no peer.
                const auto& o = offers_[role];
                RTC::IceCandidate c;
                c.owner = o.owner;
                c.peer_id = o.peer_id;
                c.conference_tag = o.conference_tag;
                c.scope = o.scope;
                c.candidate = j["candidate"];
                c.sdp_mid = j["mid"].is_string() ? j["mid"].get<std::string>() : "";
                bridge_.HandleBridgeIceCandidate(c);
                ++remoteCandidates_[role];
            }
            // The predicate sees an event after the bridge has been given it. Events that do not
            // match are consumed, so a later wait cannot find them.
            if (pred(j)) return j;
        }
        return std::nullopt;
    }
    std::vector<std::string> Order(const std::string& role) {
        std::lock_guard lock(orderMutex_);
        return order_[role];
    }
    int RemoteCandidates(const std::string& role) { return remoteCandidates_[role]; }

private:
    RTC::ILibDataChannelBridge& bridge_;
    rtc_test::Subprocess child_;
    std::mutex mutex_;  // one writer at a time on the page's input
    std::map<std::string, RTC::Offer> offers_;
    std::mutex orderMutex_;
    std::map<std::string, std::vector<std::string>> order_;  // guarded by orderMutex_
    std::map<std::string, int> remoteCandidates_;
};

// Leaves the SDP empty for WaitEvent to fill in. The peer id is built from the scope, which keeps
// the two peers of the page apart.
RTC::Offer MakeOffer(const std::string& owner, const std::string& scope, uint32_t receiver,
                     uint16_t port, const std::string& key) {
    RTC::Offer o;
    o.owner = owner;
    o.peer_id = "pc-" + scope;
    o.conference_tag = "room";
    o.scope = scope;
    o.device_id = 9;
    o.author_ssrc = kAuthor;
    o.receiver_ssrc = receiver;
    o.translator_port = port;
    o.proof_key = key;
    return o;
}

// Probes by binding: while another socket holds the port on loopback, bind fails. The probe is
// closed at once so that it does not occupy the port itself.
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

TEST(BridgeChromiumTest, PublishesAndSubscribesThroughRelayWithTrickledIce) {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/chromedriver", X_OK) != 0)
        GTEST_SKIP() << "chromium or chromium-driver is not installed";
    mvtest::NetNamespace ns;
    ASSERT_TRUE(ns.ok());
    // Threads and child processes inherit the network namespace of the thread that starts them, so
    // this comes before the relay, the bridge and the browser.
    mvtest::InsideNamespace inside(ns);
    ASSERT_TRUE(inside.ok());
    setenv("MV_WEBRTC_BIND_ADDRESS", "127.0.0.1", 1);
    Common::ReloadEnv();

    Translator::Translator relay;
    ASSERT_TRUE(relay.Start(0, false));
    // These hosts are documentation addresses, while the peers send from loopback. The keys "pub"
    // and "sub" come back as proof_key in the two offers below and must match them.
    relay.AddTranslation(kAuthor, {Transport::Address("192.0.2.10", 0), "pub"});
    relay.AddReceiver(kAuthor, kReceiver, {Transport::Address("192.0.2.11", 0), "sub"});
    // A desktop-like receiver on loopback, proven by its own host.
    relay.AddReceiver(kAuthor, kPlainReceiver, {Transport::Address("127.0.0.1", 0), ""});
    const int plain = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in relayAddr{};
    relayAddr.sin_family = AF_INET;
    relayAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    relayAddr.sin_port = htons(relay.GetPort());
    ASSERT_EQ(connect(plain, reinterpret_cast<sockaddr*>(&relayAddr), sizeof relayAddr), 0);
    // A bare RTP header: version 2, payload type 96, sequence number 1, timestamp 0. The loop
    // writes the SSRC into bytes 8 to 11, high byte first (shifts 24, 16, 8, 0).
    uint8_t hello[12] = {0x80, 96, 0, 1};
    for (int i = 0; i < 4; ++i) hello[8 + i] = uint8_t(kPlainReceiver >> (24 - 8 * i));
    // The receiver was registered with port 0, so this packet is what shows the relay where the
    // socket really is.
    send(plain, hello, sizeof hello, 0);

    // The page is declared before the bridge so that it outlives it: the bridge's destructor
    // ends the peers still open and reports them through the callbacks, which write into the page.
    std::optional<Page> pageSlot;
    auto bridge = RTC::CreateLibDataChannelBridge();
    Page& page = pageSlot.emplace(*bridge);
    ASSERT_TRUE(page.WaitEvent([](const auto& j) { return j["event"] == "ready"; }, 90s))
        << "chromium did not start";
    page.Offer("publish", MakeOffer("21", "video", 0, relay.GetPort(), "pub"));
    // Waiting also does the signalling: the page's offer and candidates reach the bridge while
    // WaitEvent reads.
    ASSERT_TRUE(page.WaitEvent(
        [](const auto& j) {
            // The event name is tested first because reading a missing key of a const json object
            // is undefined; && stops before the fields of "stats".
            return j["event"] == "stats" && j["role"] == "publish" && j["state"] == "connected" &&
                   j["framesEncoded"].template get<int>() > 0;
        },
        60s))
        << "the publishing peer did not connect";

    // The published stream reaches the plain receiver under the author's SSRC.
    pollfd p{plain, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 10000), 0) << "no video reached the translator's receiver";
    uint8_t buf[2048];
    ASSERT_GE(recv(plain, buf, sizeof buf, 0), 12);
    EXPECT_EQ(uint32_t(buf[8]) << 24 | uint32_t(buf[9]) << 16 | uint32_t(buf[10]) << 8 | buf[11],
              kAuthor);
    close(plain);

    page.Offer("subscribe", MakeOffer("22", "video-subscribe", kReceiver, relay.GetPort(), "sub"));
    auto decoded = page.WaitEvent([](const auto& j) {
        return j["event"] == "stats" && j["role"] == "subscribe" &&
               j["framesDecoded"].template get<int>() > 0;
    }, 60s);
    ASSERT_TRUE(decoded) << "the subscribing peer decoded nothing";
    EXPECT_EQ(decoded->at("codec"), "video/H264");
    // More than ten further frames are required, so with 3 decoded at first the wait ends at 14.
    // This tells continued decoding from a single decoded keyframe.
    const int first = decoded->at("framesDecoded");
    auto later = page.WaitEvent([first](const auto& j) {
        return j["event"] == "stats" && j["role"] == "subscribe" &&
               j["framesDecoded"].template get<int>() > first + 10;
    }, 30s);
    EXPECT_TRUE(later) << "decoding did not go on";

    // The answer has to come first, as a browser cannot add a remote candidate before it has the
    // remote description. The other two checks show that candidates trickled in both directions.
    for (const std::string role : {"publish", "subscribe"}) {
        const auto order = page.Order(role);
        ASSERT_FALSE(order.empty()) << role;
        EXPECT_EQ(order.front(), "answer") << role;
        EXPECT_NE(std::find(order.begin(), order.end(), "candidate"), order.end()) << role;
        EXPECT_GE(page.RemoteCandidates(role), 1) << role;
    }

    // Closing the subscribing peer connection frees its bridge peer and its port.
    uint16_t subPort = 0;
    // The port is read before closing, since the row goes away with the peer.
    for (const auto& row : bridge->GetBridgeStats().peer_stats)
        if (row.scope == "video-subscribe") subPort = row.udp_port;
    ASSERT_NE(subPort, 0);
    page.Send({{"cmd", "close"}, {"role", "subscribe"}});
    const auto deadline = Clock::now() + 15s;
    // The predicate never holds, so each round keeps handling page events for up to 200 ms before
    // the peer count is read again. Exactly one peer, the publisher, should remain.
    while (Clock::now() < deadline && bridge->GetBridgeStats().peers != 1)
        page.WaitEvent([](const auto&) { return false; }, 200ms);
    EXPECT_EQ(bridge->GetBridgeStats().peers, 1u) << "the closed peer stayed";
    EXPECT_TRUE(mvtest::Eventually([&] { return PortIsFree(subPort); }, 5s, 100ms));

    // The environment belongs to the whole process, so the setting is taken back for the tests
    // that run after this one.
    unsetenv("MV_WEBRTC_BIND_ADDRESS");
    Common::ReloadEnv();
}

}  // namespace
