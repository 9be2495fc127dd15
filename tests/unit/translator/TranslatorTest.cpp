#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/RtpHeader.h"
#include "support/LoopbackPeer.h"
#include "support/RtpPacket.h"
#include "translator/PeerAddress.h"
#include "translator/Proof.h"
#include "translator/Translator.h"
#include "transport/LocalEndpoint.h"
#include "transport/LocalEndpoints.h"
#include "transport/ProxyPorts.h"

namespace {

using Translator::MakeKeyPacket;
using Translator::Proof;

constexpr uint32_t kAuthor = 0x11111111;
constexpr uint32_t kReceiver = 0x22222222;
constexpr uint32_t kOtherReceiver = 0x33333333;
const std::string kAuthorKey(64, 'a');
const std::string kReceiverKey(64, 'r');

std::vector<uint8_t> Rtp(uint32_t ssrc, uint16_t seq, size_t payload = 20) {
    auto p = mvtest::RtpPacket(96, ssrc, seq, payload);
    for (size_t i = 0; i < payload; ++i) p[12 + i] = static_cast<uint8_t>(i + seq);
    return p;
}

// An RTCP APP packet (20 bytes) from `ssrc` with the name word `command`.
std::vector<uint8_t> App(uint32_t ssrc, uint32_t command, uint8_t type = 204) {
    std::vector<uint8_t> p{0x80, type, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
        p[8 + i] = static_cast<uint8_t>(command >> (24 - 8 * i));
    }
    return p;
}

Proof HostProof(const char* host, const std::string& key) {
    return Proof{Translator::ParseHost(host), key};
}

class TranslatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(relay_.Start(0, false));
        port_ = relay_.GetPort();
        relay_.AddTranslation(kAuthor, HostProof("127.0.0.1", kAuthorKey));
        relay_.AddReceiver(kAuthor, kReceiver, HostProof("127.0.0.1", kReceiverKey));
    }

    // The receiver proves itself from its host, then the author's first packet reaches it.
    void Latch(LoopbackPeer& author, LoopbackPeer& receiver) {
        receiver.SendTo(port_, Rtp(kReceiver, 0, 0));
        author.SendTo(port_, Rtp(kAuthor, 1));
        ASSERT_EQ(receiver.Receive(), Rtp(kAuthor, 1));
    }

    Translator::Translator relay_;
    uint16_t port_ = 0;
};

TEST_F(TranslatorTest, MalformedRtpIsDroppedAndWellFormedIsForwardedUnchanged) {
    LoopbackPeer author, receiver;
    Latch(author, receiver);
    auto withCsrcs = Rtp(kAuthor, 2, 4);
    withCsrcs[0] = 0x82;  // two CSRCs, but only 4 bytes follow the fixed header
    auto badExtension = Rtp(kAuthor, 3, 8);
    badExtension[0] = 0x90;
    badExtension[14] = 0;
    badExtension[15] = 9;  // 9 words of extension in 4 bytes
    auto zeroPadding = Rtp(kAuthor, 4, 8);
    zeroPadding[0] = 0xA0;
    zeroPadding.back() = 0;
    auto longPadding = Rtp(kAuthor, 5, 8);
    longPadding[0] = 0xA0;
    longPadding.back() = 9;
    auto version1 = Rtp(kAuthor, 6);
    version1[0] = 0x40;
    const auto headerOnly = Rtp(kAuthor, 1, 0);
    auto goodPadding = Rtp(kAuthor, 7, 8);
    goodPadding[0] = 0xA0;
    goodPadding.back() = 8;
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        bool forwarded;
    };
    const Case cases[] = {
        {"header only", headerOnly, true},
        {"11 bytes", std::vector<uint8_t>(headerOnly.begin(), headerOnly.end() - 1), false},
        {"CSRC list past the end", withCsrcs, false},
        {"extension past the end", badExtension, false},
        {"padding count 0", zeroPadding, false},
        {"padding longer than the payload", longPadding, false},
        {"version 1", version1, false},
        {"padding that fits", goodPadding, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = relay_.GetStatsSnapshot();
        author.SendTo(port_, c.packet);
        const auto sentinel = Rtp(kAuthor, 99);
        author.SendTo(port_, sentinel);
        if (c.forwarded) EXPECT_EQ(receiver.Receive(), c.packet);
        EXPECT_EQ(receiver.Receive(), sentinel);
        const auto after = relay_.GetStatsSnapshot();
        EXPECT_EQ(after.rtp_in_packets_total - before.rtp_in_packets_total, c.forwarded ? 2u : 1u);
    }
}

TEST_F(TranslatorTest, ReceiverGetsNothingUntilItProvesItselfAndFollowsANewPortOnItsHost) {
    LoopbackPeer author, receiver, other;
    author.SendTo(port_, Rtp(kAuthor, 1));
    const auto first = relay_.GetStatsSnapshot();
    EXPECT_EQ(first.rtp_out_packets_total, 0u);
    Latch(author, receiver);
    // The receiver moves to a new port on the same host: packets follow it there.
    other.SendTo(port_, Rtp(kReceiver, 0, 0));
    author.SendTo(port_, Rtp(kAuthor, 2));
    EXPECT_EQ(other.Receive(), Rtp(kAuthor, 2));
    EXPECT_FALSE(receiver.HasPending());
}

TEST_F(TranslatorTest, NamingAnSsrcFromAnotherHostTeachesNothingUntilTheKeyProvesIt) {
    LoopbackPeer author, receiver;
    Latch(author, receiver);
    LoopbackPeer stranger(false, "127.0.0.2");
    // A stranger naming the receiver's SSRC does not take its stream...
    stranger.SendTo(port_, Rtp(kReceiver, 0, 0));
    // ...nor, naming the author's SSRC, speak for the author.
    stranger.SendTo(port_, Rtp(kAuthor, 50));
    author.SendTo(port_, Rtp(kAuthor, 2));
    EXPECT_EQ(receiver.Receive(), Rtp(kAuthor, 2));
    EXPECT_FALSE(stranger.HasPending());
    EXPECT_EQ(relay_.GetStatsSnapshot().unproven_dropped_total, 2u);

    // The same host with the receiver's key is the receiver, from wherever it sends; the key
    // packet itself goes nowhere.
    std::vector<uint8_t> key = Translator::MakeKeyPacket(kReceiver, kReceiverKey);
    stranger.SendTo(port_, key);
    author.SendTo(port_, Rtp(kAuthor, 3));
    EXPECT_EQ(stranger.Receive(), Rtp(kAuthor, 3));
    // The author's key from another host moves the author, and is not forwarded either.
    LoopbackPeer movedAuthor(false, "127.0.0.3");
    movedAuthor.SendTo(port_, Translator::MakeKeyPacket(kAuthor, kAuthorKey));
    movedAuthor.SendTo(port_, Rtp(kAuthor, 4));
    EXPECT_EQ(stranger.Receive(), Rtp(kAuthor, 4));
    // A wrong key of the right length proves nothing.
    LoopbackPeer guesser(false, "127.0.0.4");
    guesser.SendTo(port_, Translator::MakeKeyPacket(kAuthor, std::string(64, 'x')));
    guesser.SendTo(port_, Rtp(kAuthor, 5));
    movedAuthor.SendTo(port_, Rtp(kAuthor, 6));
    EXPECT_EQ(stranger.Receive(), Rtp(kAuthor, 6));
}

// A proxy socket of this process (WebSocket media) sends from the owners' host on behalf of
// clients anywhere: its packets prove an SSRC by its key alone.
TEST_F(TranslatorTest, PacketsFromAProxySocketOnTheOwnersHostProveNothingButTheKey) {
    LoopbackPeer author, receiver;
    Latch(author, receiver);
    LoopbackPeer proxy;  // 127.0.0.1, the host of both owners
    Transport::ProxyPorts::Add(proxy.port());
    proxy.SendTo(port_, Rtp(kReceiver, 0, 0));
    proxy.SendTo(port_, Rtp(kAuthor, 50));
    author.SendTo(port_, Rtp(kAuthor, 2));
    EXPECT_EQ(receiver.Receive(), Rtp(kAuthor, 2));
    EXPECT_FALSE(proxy.HasPending());
    EXPECT_EQ(relay_.GetStatsSnapshot().unproven_dropped_total, 2u);

    proxy.SendTo(port_, Translator::MakeKeyPacket(kReceiver, kReceiverKey));
    author.SendTo(port_, Rtp(kAuthor, 3));
    EXPECT_EQ(proxy.Receive(), Rtp(kAuthor, 3));
    Transport::ProxyPorts::Remove(proxy.port());
}

TEST_F(TranslatorTest, WithoutItsReceiversAStreamReachesNobodyUntilOneIsAddedAgain) {
    relay_.AddReceiver(kAuthor, kOtherReceiver, HostProof("127.0.0.1", ""));
    LoopbackPeer author, receiver, other;
    other.SendTo(port_, Rtp(kOtherReceiver, 0, 0));
    Latch(author, receiver);
    EXPECT_EQ(other.Receive(), Rtp(kAuthor, 1));

    relay_.DeleteAllReceivers(kAuthor);
    EXPECT_EQ(relay_.GetStatsSnapshot().active_receivers, 0u);
    EXPECT_EQ(relay_.GetStatsSnapshot().active_translations, 1u);
    // Naming itself again makes nobody a receiver; nor does the APP packet reach the author.
    receiver.SendTo(port_, Rtp(kReceiver, 0, 0));
    receiver.SendTo(port_, App(kReceiver, 1));
    author.SendTo(port_, Rtp(kAuthor, 2));
    const auto probe = App(kReceiver, Translator::Translator::kUdpTestCommand);
    for (const LoopbackPeer* peer : {&receiver, &other, &author}) {
        peer->SendTo(port_, probe);  // echoed after whatever the relay sent it before
        EXPECT_EQ(peer->Receive(), probe);
    }

    // Added again, a receiver proves itself again; the author's address was kept.
    relay_.AddReceiver(kAuthor, kReceiver, HostProof("127.0.0.1", kReceiverKey));
    receiver.SendTo(port_, Rtp(kReceiver, 0, 0));
    author.SendTo(port_, Rtp(kAuthor, 3));
    EXPECT_EQ(receiver.Receive(), Rtp(kAuthor, 3));
    receiver.SendTo(port_, App(kReceiver, 1));
    EXPECT_EQ(author.Receive(), App(kReceiver, 1));
    EXPECT_FALSE(other.HasPending());
}

TEST(ProofKeyTest, IsTheHmacOfTheSecretOverTheLabelAndTheSsrc) {
    // Made independently: Python's hmac.new(secret, b"mv-media-proof" + ssrc + nonce, sha256).
    struct Case {
        const char* name;
        std::string secret;
        uint32_t ssrc;
        std::string hex;  // empty: no key
        std::string nonce = {};
    };
    const Case cases[] = {
        {"token and ssrc", "eyJhbGciOiJIUzI1NiJ9.e30.sig", 0x01020304,
         "bcdf78fe05b06c5f684ae5cb5f7384fc244c0f7bf0105206d610b3040cba0db5"},
        {"next ssrc", "eyJhbGciOiJIUzI1NiJ9.e30.sig", 0x01020305,
         "92933e71ca0a71bfc03b4ca003a74c9a05b98a75d4e528412445d07f4a6eda64"},
        {"no secret", "", 0x01020304, ""},
        {"with a nonce", "eyJhbGciOiJIUzI1NiJ9.e30.sig", 0x01020304,
         "37ab9bbef6553866580ef1a1ef40a26c88906bd68c8ff6c8ab1f54f14ce93d1a",
         "00112233445566778899aabbccddeeff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string hex;
        for (unsigned char b : Translator::ProofKey(c.secret, c.ssrc, c.nonce)) {
            static constexpr char kDigits[] = "0123456789abcdef";
            hex += kDigits[b >> 4];
            hex += kDigits[b & 15];
        }
        EXPECT_EQ(hex, c.hex);
    }
}

TEST_F(TranslatorTest, RtcpAppGoesFromAProvenReceiverToTheAuthorOnly) {
    LoopbackPeer author, receiver;
    const auto keyframe = App(kReceiver, 1);
    // Before the author is known the request is dropped.
    receiver.SendTo(port_, Rtp(kReceiver, 0, 0));
    receiver.SendTo(port_, keyframe);
    author.SendTo(port_, Rtp(kAuthor, 1));
    EXPECT_EQ(receiver.Receive(), Rtp(kAuthor, 1));
    // From the receiver's proven address it reaches the author; a receiver report never does,
    // nor an APP packet that names the receiver from elsewhere.
    LoopbackPeer stranger(false, "127.0.0.2");
    stranger.SendTo(port_, keyframe);
    receiver.SendTo(port_, App(kReceiver, 1, 201));
    receiver.SendTo(port_, keyframe);
    EXPECT_EQ(author.Receive(), keyframe);
    EXPECT_FALSE(author.HasPending());
}

TEST_F(TranslatorTest, UdpTestIsEchoedByteForByteAtABoundedRate) {
    LoopbackPeer anyone(false, "127.0.0.2");
    const auto probe = App(0x12345678, Translator::Translator::kUdpTestCommand);
    anyone.SendTo(port_, probe);
    EXPECT_EQ(anyone.Receive(), probe);
    // A flood gets at most the burst of the window it falls in and the next one.
    constexpr uint32_t kFlood = 6 * Translator::Translator::kEchoBurst;
    for (uint32_t i = 0; i < kFlood; ++i) anyone.SendTo(port_, probe);
    LoopbackPeer author, receiver;
    Latch(author, receiver);  // the relay has taken the whole flood
    uint32_t echoed = 0;
    while (anyone.HasPending() && anyone.Receive()) ++echoed;
    EXPECT_GE(echoed, 1u);
    EXPECT_LE(echoed, 2 * Translator::Translator::kEchoBurst);
}

TEST_F(TranslatorTest, MovedReceiverMustProveItselfAgainAndDeletedStreamsCountNothing) {
    LoopbackPeer author, receiver;
    Latch(author, receiver);
    constexpr uint32_t kSecondAuthor = 0x44444444;
    relay_.AddTranslation(kSecondAuthor, HostProof("127.0.0.1", ""));
    relay_.AddReceiver(kAuthor, kReceiver, HostProof("127.0.0.1", kReceiverKey));  // kept
    author.SendTo(port_, Rtp(kAuthor, 2));
    EXPECT_EQ(receiver.Receive(), Rtp(kAuthor, 2));
    relay_.AddReceiver(kSecondAuthor, kReceiver, HostProof("127.0.0.1", kReceiverKey));
    LoopbackPeer second;
    second.SendTo(port_, Rtp(kSecondAuthor, 1));
    author.SendTo(port_, Rtp(kAuthor, 3));  // no longer its stream
    receiver.SendTo(port_, Rtp(kReceiver, 0, 0));
    second.SendTo(port_, Rtp(kSecondAuthor, 2));
    EXPECT_EQ(receiver.Receive(), Rtp(kSecondAuthor, 2));

    relay_.DeleteTranslation(kSecondAuthor);
    const auto before = relay_.GetStatsSnapshot();
    second.SendTo(port_, Rtp(kSecondAuthor, 3));
    relay_.AddReceiver(kAuthor, kOtherReceiver, HostProof("127.0.0.1", ""));
    LoopbackPeer other;
    other.SendTo(port_, Rtp(kOtherReceiver, 0, 0));
    author.SendTo(port_, Rtp(kAuthor, 4));
    EXPECT_EQ(other.Receive(), Rtp(kAuthor, 4));
    EXPECT_FALSE(receiver.HasPending());
    const auto after = relay_.GetStatsSnapshot();
    EXPECT_EQ(after.rtp_in_packets_total - before.rtp_in_packets_total, 1u);
    EXPECT_EQ(after.active_translations, 1u);
    EXPECT_EQ(after.active_receivers, 1u);

    relay_.Stop();
    ASSERT_TRUE(relay_.Start(0, false));
    const auto restarted = relay_.GetStatsSnapshot();
    EXPECT_EQ(restarted.rtp_in_packets_total, 0u);
    EXPECT_EQ(restarted.active_translations, 0u);
}

TEST(TranslatorIPv6Test, IPv4PeersOfADualStackPortAreProvenByTheirIPv4Host) {
    Translator::Translator relay;
    ASSERT_TRUE(relay.Start(0, true));
    relay.AddTranslation(kAuthor, HostProof("127.0.0.1", ""));
    relay.AddReceiver(kAuthor, kReceiver, HostProof("127.0.0.1", ""));
    LoopbackPeer author, receiver;  // IPv4 sockets: the relay sees ::ffff:127.0.0.1
    receiver.SendTo(relay.GetPort(), Rtp(kReceiver, 0, 0));
    author.SendTo(relay.GetPort(), Rtp(kAuthor, 1));
    EXPECT_EQ(receiver.Receive(), Rtp(kAuthor, 1));
    author.SendTo(relay.GetPort(), Rtp(kAuthor, 2));
    EXPECT_EQ(receiver.Receive(), Rtp(kAuthor, 2));
    EXPECT_EQ(relay.GetStatsSnapshot().unproven_dropped_total, 0u);
}

TEST(TranslatorPortTest, APortThatCannotBeOpenedIsReported) {
    Translator::Translator first;
    ASSERT_TRUE(first.Start(0, false));
    Translator::Translator second;
    EXPECT_FALSE(second.Start(first.GetPort(), false));
    EXPECT_FALSE(second.IsOpen());
}

TEST(PeerAddressTest, MappedAndPlainIPv4FormsNameTheSamePeer) {
    using Transport::Address;
    struct Case {
        const char* name;
        Address a, b;
        bool samePeer, sameHost;
    };
    const Case cases[] = {
        {"IPv4 and its mapped form", Address("192.0.2.10", 9), Address("::ffff:192.0.2.10", 9),
         true, true},
        {"mapped, other port", Address("::ffff:192.0.2.10", 9), Address("192.0.2.10", 10), false,
         true},
        {"other IPv4 host", Address("192.0.2.10", 9), Address("192.0.2.11", 9), false, false},
        {"IPv6 hosts", Address("2001:db8::1", 9), Address("2001:db8::1", 9), true, true},
        {"IPv6 and IPv4", Address("2001:db8::1", 9), Address("192.0.2.10", 9), false, false},
        {"no address", Address(), Address(), false, false},
        {"parsed host", Translator::ParseHost("::ffff:127.0.0.1"), Address("127.0.0.1", 0), true,
         true},
        {"name is no host", Translator::ParseHost("localhost"), Address("127.0.0.1", 0), false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Translator::SamePeer(c.a, c.b), c.samePeer);
        EXPECT_EQ(Translator::SameHost(c.a, c.b), c.sameHost);
    }
}

// A socket of this process that a relay may reach without the kernel: a real UDP socket on
// 127.0.0.1 (its datagrams are what prove it to the relay) listed as an in-process endpoint
// connected to `peerPort`. Whatever is delivered to the endpoint is recorded; `hook` runs inside
// the delivery, on the relay's thread.
class InProcessPeer {
public:
    explicit InProcessPeer(uint16_t peerPort) { Listen(peerPort); }
    ~InProcessPeer() {
        endpoint_->Close();
        Transport::LocalEndpoints::Unregister(*endpoint_);
    }

    // Lists a new endpoint for the same socket (as a restarted socket on the same port would be).
    void Listen(uint16_t peerPort) {
        if (endpoint_) endpoint_->Close();
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = htons(peerPort);
        endpoint_ = std::make_shared<Transport::LocalEndpoint>(
            socket.address().ipv4, peer,
            [this](const uint8_t* d, size_t n, const Common::RtpHeader* rtp) {
                std::vector<uint8_t> packet(d, d + n);
                if (hook) hook(packet);
                std::lock_guard lock(mutex_);
                got_.push_back(std::move(packet));
                headers_.push_back(rtp ? std::optional<Common::RtpHeader>(*rtp) : std::nullopt);
                cv_.notify_all();
            });
        Transport::LocalEndpoints::Register(endpoint_);
    }

    // The next delivered datagram, waiting at most two seconds.
    std::optional<std::vector<uint8_t>> Next() {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(2), [&] { return taken_ < got_.size(); }))
            return std::nullopt;
        return got_[taken_++];
    }
    // The RTP header handed over with the datagram Next returned last (none: not given).
    std::optional<Common::RtpHeader> LastHeader() {
        std::lock_guard lock(mutex_);
        return taken_ == 0 ? std::nullopt : headers_[taken_ - 1];
    }
    size_t Delivered() {
        std::lock_guard lock(mutex_);
        return got_.size();
    }
    Transport::LocalEndpoint& endpoint() { return *endpoint_; }

    LoopbackPeer socket;
    std::function<void(const std::vector<uint8_t>&)> hook;  // set before any delivery

private:
    std::shared_ptr<Transport::LocalEndpoint> endpoint_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::vector<uint8_t>> got_;  // guarded by mutex_
    std::vector<std::optional<Common::RtpHeader>> headers_;  // guarded by mutex_, as got_
    size_t taken_ = 0;                       // guarded by mutex_
};

// A receiver that is a socket of this process, connected to the relay, gets the stream by a
// direct call and nothing on the wire; one connected elsewhere (which the kernel would not let
// hear the relay) and remote receivers get it by UDP as before. Every copy counts as sent.
TEST(TranslatorInProcessTest, ReceiverInThisProcessGetsTheStreamWithoutADatagram) {
    struct Case {
        const char* name;
        bool connectedToRelay;
        bool dualStack;
    };
    const Case cases[] = {
        {"connected to the relay", true, false},
        {"connected to the relay, dual-stack port", true, true},
        {"connected to another port", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Translator::Translator relay;
        ASSERT_TRUE(relay.Start(0, c.dualStack));
        const uint16_t port = relay.GetPort();
        relay.AddTranslation(kAuthor, HostProof("127.0.0.1", ""));
        relay.AddReceiver(kAuthor, kReceiver, HostProof("127.0.0.1", ""));
        relay.AddReceiver(kAuthor, kOtherReceiver, HostProof("127.0.0.1", ""));
        InProcessPeer local(c.connectedToRelay ? port : static_cast<uint16_t>(port ^ 1));
        LoopbackPeer author, remote;
        local.socket.SendTo(port, Rtp(kReceiver, 0, 0));
        remote.SendTo(port, Rtp(kOtherReceiver, 0, 0));
        for (uint16_t seq = 1; seq <= 3; ++seq) {
            author.SendTo(port, Rtp(kAuthor, seq));
            // Once the remote copy has arrived, any datagram to the local socket would have too.
            ASSERT_EQ(remote.Receive(), Rtp(kAuthor, seq));
            if (c.connectedToRelay) {
                EXPECT_EQ(local.Next(), Rtp(kAuthor, seq));
                EXPECT_FALSE(local.socket.HasPending());
            } else {
                EXPECT_EQ(local.socket.Receive(), Rtp(kAuthor, seq));
                EXPECT_EQ(local.Delivered(), 0u);
            }
        }
        EXPECT_EQ(relay.GetStatsSnapshot().rtp_out_packets_total, 6u);
    }
}

// The relay reads each RTP header once: an in-process receiver gets the datagram unchanged with
// that reading, which must be what reading the delivered bytes gives, whatever the header holds.
TEST(TranslatorInProcessTest, InProcessReceiverGetsTheHeaderTheRelayRead) {
    auto csrcs = Rtp(kAuthor, 2, 16);
    csrcs[0] = 0x82;  // two CSRCs: the first 8 bytes after the fixed header
    auto extension = Rtp(kAuthor, 3, 16);
    extension[0] = 0x90;
    extension[12] = 0xBE;
    extension[13] = 0xDE;
    extension[14] = 0;
    extension[15] = 2;  // 4 + 8 bytes of extension
    auto padding = Rtp(kAuthor, 4, 16);
    padding[0] = 0xA0;
    padding.back() = 3;
    auto everything = Rtp(kAuthor, 5, 32);
    everything[0] = 0xB1;  // padding, extension, one CSRC
    everything[1] |= 0x80;  // marker
    everything[16] = 0;
    everything[17] = 1;
    everything[18] = 0;
    everything[19] = 1;  // 4 + 4 bytes of extension after the CSRC
    everything.back() = 5;
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        size_t headerSize;
    };
    const Case cases[] = {
        {"fixed header", Rtp(kAuthor, 1), 12},
        {"CSRC list", csrcs, 20},
        {"extension", extension, 24},
        {"padding", padding, 12},
        {"CSRC, extension, padding and marker", everything, 24},
    };
    Translator::Translator relay;
    ASSERT_TRUE(relay.Start(0, false));
    const uint16_t port = relay.GetPort();
    relay.AddTranslation(kAuthor, HostProof("127.0.0.1", ""));
    relay.AddReceiver(kAuthor, kReceiver, HostProof("127.0.0.1", ""));
    InProcessPeer local(port);
    LoopbackPeer author;
    local.socket.SendTo(port, Rtp(kReceiver, 0, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        author.SendTo(port, c.packet);
        const auto got = local.Next();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.packet);
        const auto given = local.LastHeader();
        const auto read = Common::RtpHeader::Parse(*got);
        ASSERT_TRUE(given.has_value());
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(given->headerSize, c.headerSize);
        EXPECT_EQ(given->headerSize, read->headerSize);
        EXPECT_EQ(given->paddingSize, read->paddingSize);
        EXPECT_EQ(given->payloadSize, read->payloadSize);
        EXPECT_EQ(given->csrcCount, read->csrcCount);
        EXPECT_EQ(given->extension, read->extension);
        EXPECT_EQ(given->marker, read->marker);
        EXPECT_EQ(given->payloadType, read->payloadType);
        EXPECT_EQ(given->seq, read->seq);
        EXPECT_EQ(given->timestamp, read->timestamp);
        EXPECT_EQ(given->ssrc, read->ssrc);
    }
}

// Closing an endpoint waits for the delivery the relay's thread is making; afterwards it gets
// nothing (the relay sends to its address instead), and a new endpoint listed there is found
// again from the receiver's next datagram.
TEST_F(TranslatorTest, ClosingAnInProcessReceiverWaitsForItsDeliveryAndEndsIt) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false, closed = false;
    InProcessPeer local(port_);
    local.hook = [&](const std::vector<uint8_t>&) {
        std::unique_lock lock(m);
        if (entered) return;
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    LoopbackPeer author;
    local.socket.SendTo(port_, Rtp(kReceiver, 0, 0));
    author.SendTo(port_, Rtp(kAuthor, 1));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
    }
    std::thread closer([&] {
        local.endpoint().Close();
        std::lock_guard lock(m);
        closed = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return closed; }))
            << "Close returned while the relay was delivering";
        release = true;
        cv.notify_all();
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return closed; }));
    }
    closer.join();
    EXPECT_EQ(local.Next(), Rtp(kAuthor, 1));

    author.SendTo(port_, Rtp(kAuthor, 2));
    EXPECT_EQ(local.socket.Receive(), Rtp(kAuthor, 2));
    EXPECT_EQ(local.Delivered(), 1u);

    local.Listen(port_);
    local.socket.SendTo(port_, Rtp(kReceiver, 0, 0));
    author.SendTo(port_, Rtp(kAuthor, 3));
    EXPECT_EQ(local.Next(), Rtp(kAuthor, 3));
    EXPECT_FALSE(local.socket.HasPending());
}

// Being listed teaches the relay nothing: an in-process socket that names a receiver's SSRC
// without proving it gets nothing, by either path, until its key proves it.
TEST_F(TranslatorTest, InProcessReceiverMustProveItselfLikeAnyOther) {
    relay_.AddReceiver(kAuthor, kOtherReceiver, HostProof("127.0.0.2", kReceiverKey));
    InProcessPeer local(port_);
    LoopbackPeer author, receiver;
    local.socket.SendTo(port_, Rtp(kOtherReceiver, 0, 0));  // from 127.0.0.1: not its host
    Latch(author, receiver);
    EXPECT_EQ(local.Delivered(), 0u);
    EXPECT_FALSE(local.socket.HasPending());
    EXPECT_EQ(relay_.GetStatsSnapshot().unproven_dropped_total, 1u);

    local.socket.SendTo(port_, Translator::MakeKeyPacket(kOtherReceiver, kReceiverKey));
    author.SendTo(port_, Rtp(kAuthor, 2));
    EXPECT_EQ(receiver.Receive(), Rtp(kAuthor, 2));
    EXPECT_EQ(local.Next(), Rtp(kAuthor, 2));
}

// An author in this process gets its receivers' APP packets (keyframe requests) by a direct
// call too, and follows a new endpoint on its address as a receiver does.
TEST_F(TranslatorTest, RtcpAppReachesAnInProcessAuthorDirectly) {
    InProcessPeer author(port_);
    LoopbackPeer receiver;
    receiver.SendTo(port_, Rtp(kReceiver, 0, 0));
    author.socket.SendTo(port_, Rtp(kAuthor, 1));
    EXPECT_EQ(receiver.Receive(), Rtp(kAuthor, 1));
    const auto keyframe = App(kReceiver, 1);
    receiver.SendTo(port_, keyframe);
    EXPECT_EQ(author.Next(), keyframe);
    author.socket.SendTo(port_, Rtp(kAuthor, 2));
    EXPECT_EQ(receiver.Receive(), Rtp(kAuthor, 2));
    EXPECT_FALSE(author.socket.HasPending());
    // A new endpoint on the author's address is found from the author's next packet.
    author.Listen(port_);
    author.socket.SendTo(port_, Rtp(kAuthor, 3));
    EXPECT_EQ(receiver.Receive(), Rtp(kAuthor, 3));
    receiver.SendTo(port_, keyframe);
    EXPECT_EQ(author.Next(), keyframe);
    EXPECT_FALSE(author.socket.HasPending());
}

// Records the relay's challenges, which come on its receive thread.
class RecordingChallenger final : public Translator::Challenger {
public:
    struct Asked {
        uint32_t ssrc;
        uint16_t port;
        std::string nonce;
    };
    void Challenge(uint32_t ssrc, uint16_t port, const std::string& nonce) override {
        std::lock_guard lock(mutex_);
        asked_.push_back({ssrc, port, nonce});
        cv_.notify_all();
    }
    // The challenges so far, once at least `n` have come (or after 2 s).
    std::vector<Asked> Wait(size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(2), [&] { return asked_.size() >= n; });
        return asked_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Asked> asked_;
};

constexpr uint32_t kSpeaker = 0x44444444;
constexpr uint32_t kListener = 0x55555555;
const std::string kSecret = "session-token";

// The owner's session is on 127.0.0.2; its media leaves from elsewhere.
Proof OwnerProof(uint32_t ssrc, const std::string& secret,
                 const std::shared_ptr<Translator::Challenger>& challenger) {
    return Proof{Translator::ParseHost("127.0.0.2"), Translator::ProofKey(secret, ssrc), secret,
                 challenger};
}

// A key packet seen on the wire proves no second address, whoever sends it again: a move is
// proven by the key of the nonce the owner is challenged with, once; the core's own senders get
// such keys issued.
TEST_F(TranslatorTest, EachKeyProvesOneAddressAndAMoveIsProvenByAChallengedNonce) {
    auto challenger = std::make_shared<RecordingChallenger>();
    relay_.AddTranslation(kSpeaker, OwnerProof(kSpeaker, kSecret, challenger));
    relay_.AddReceiver(kSpeaker, kListener, OwnerProof(kListener, kSecret, challenger));
    LoopbackPeer speaker(false, "127.0.0.3"), listener(false, "127.0.0.3");
    const auto speakerKey = MakeKeyPacket(kSpeaker, Translator::ProofKey(kSecret, kSpeaker));
    const auto listenerKey = MakeKeyPacket(kListener, Translator::ProofKey(kSecret, kListener));
    listener.SendTo(port_, listenerKey);
    speaker.SendTo(port_, speakerKey);
    speaker.SendTo(port_, Rtp(kSpeaker, 1));
    EXPECT_EQ(listener.Receive(), Rtp(kSpeaker, 1));
    EXPECT_TRUE(challenger->Wait(0).empty());

    // Replayed from another host and from another port of the same host: nothing moves. Each
    // SSRC's owner is challenged once for its unproven datagrams.
    LoopbackPeer otherHost(false, "127.0.0.1"), samePort(false, "127.0.0.3");
    uint16_t seq = 2;
    for (LoopbackPeer* replay : {&otherHost, &samePort}) {
        replay->SendTo(port_, speakerKey);
        replay->SendTo(port_, Rtp(kSpeaker, seq++));
        replay->SendTo(port_, listenerKey);
        speaker.SendTo(port_, Rtp(kSpeaker, seq));
        EXPECT_EQ(listener.Receive(), Rtp(kSpeaker, seq++));
        EXPECT_FALSE(replay->HasPending());
    }
    // From the proven address the key changes nothing and goes nowhere.
    speaker.SendTo(port_, speakerKey);
    speaker.SendTo(port_, Rtp(kSpeaker, 10));
    EXPECT_EQ(listener.Receive(), Rtp(kSpeaker, 10));
    // (Once per second at most: a slow run may see a repeat, which carries the same nonce.)
    std::string nonce, listenerNonce;
    for (const auto& a : challenger->Wait(2)) {
        EXPECT_EQ(a.port, port_);
        EXPECT_EQ(a.nonce.size(), 2 * Translator::kNonceBytes);
        std::string& seen = a.ssrc == kSpeaker ? nonce : listenerNonce;
        if (seen.empty()) seen = a.nonce;
        EXPECT_EQ(a.nonce, seen);
    }
    ASSERT_FALSE(nonce.empty());
    ASSERT_FALSE(listenerNonce.empty());
    EXPECT_NE(nonce, listenerNonce);

    // The speaker moves and answers the challenge; replayed, that key proves nothing either.
    LoopbackPeer moved(false, "127.0.0.1");
    const auto renewed = MakeKeyPacket(kSpeaker, Translator::ProofKey(kSecret, kSpeaker, nonce));
    moved.SendTo(port_, renewed);
    moved.SendTo(port_, Rtp(kSpeaker, 11));
    EXPECT_EQ(listener.Receive(), Rtp(kSpeaker, 11));
    samePort.SendTo(port_, renewed);
    samePort.SendTo(port_, Rtp(kSpeaker, 12));
    moved.SendTo(port_, Rtp(kSpeaker, 13));
    EXPECT_EQ(listener.Receive(), Rtp(kSpeaker, 13));

    // An issued key proves one address, like a challenged one; none for an unknown SSRC.
    const std::string issued = relay_.IssueProofKey(kListener);
    ASSERT_EQ(issued.size(), Translator::kProofKeySize);
    EXPECT_TRUE(relay_.IssueProofKey(0x66666666).empty());
    otherHost.SendTo(port_, MakeKeyPacket(kListener, issued));
    samePort.SendTo(port_, MakeKeyPacket(kListener, issued));
    moved.SendTo(port_, Rtp(kSpeaker, 14));
    EXPECT_EQ(otherHost.Receive(), Rtp(kSpeaker, 14));
    EXPECT_FALSE(samePort.HasPending());
    EXPECT_FALSE(listener.HasPending());
}

// A restored session's proof replaces the old one: the old host and the old keys prove nothing
// more, the new ones do; the learned address stays; a first key that was spent stays spent
// when the token did not change.
TEST_F(TranslatorTest, ARenewedProofReplacesTheOldOne) {
    const std::string oldSecret = "old-token", newSecret = "new-token";
    const auto proof = [](const char* host, uint32_t ssrc, const std::string& secret) {
        return Proof{Translator::ParseHost(host), Translator::ProofKey(secret, ssrc), secret,
                     nullptr};
    };
    relay_.AddTranslation(kSpeaker, proof("127.0.0.2", kSpeaker, oldSecret));
    relay_.AddReceiver(kSpeaker, kListener, proof("127.0.0.2", kListener, oldSecret));
    LoopbackPeer speaker(false, "127.0.0.2"), listener(false, "127.0.0.3");
    const auto oldKey = MakeKeyPacket(kListener, Translator::ProofKey(oldSecret, kListener));
    const auto newKey = MakeKeyPacket(kListener, Translator::ProofKey(newSecret, kListener));
    listener.SendTo(port_, oldKey);
    speaker.SendTo(port_, Rtp(kSpeaker, 1));  // from the owner's host
    EXPECT_EQ(listener.Receive(), Rtp(kSpeaker, 1));

    // The same token on another host: the spent key stays spent, the old host is no host.
    ASSERT_TRUE(relay_.RenewProof(kListener, proof("127.0.0.1", kListener, oldSecret)));
    EXPECT_FALSE(relay_.RenewProof(0x66666666, proof("127.0.0.1", 0x66666666, newSecret)));
    LoopbackPeer oldHost(false, "127.0.0.2"), elsewhere(false, "127.0.0.3");
    oldHost.SendTo(port_, Rtp(kListener, 0, 0));
    elsewhere.SendTo(port_, oldKey);
    speaker.SendTo(port_, Rtp(kSpeaker, 2));
    EXPECT_EQ(listener.Receive(), Rtp(kSpeaker, 2));  // the learned address stays

    // A new token: its first key proves an address, the old one's does not.
    ASSERT_TRUE(relay_.RenewProof(kListener, proof("127.0.0.1", kListener, newSecret)));
    ASSERT_TRUE(relay_.RenewProof(kSpeaker, proof("127.0.0.1", kSpeaker, newSecret)));
    oldHost.SendTo(port_, oldKey);
    speaker.SendTo(port_, Rtp(kSpeaker, 3));  // its learned address, now on no owner's host
    EXPECT_EQ(listener.Receive(), Rtp(kSpeaker, 3));
    elsewhere.SendTo(port_, newKey);
    LoopbackPeer oldAuthorHost(false, "127.0.0.2");
    oldAuthorHost.SendTo(port_, Rtp(kSpeaker, 4));  // the speaker's old host proves nothing
    speaker.SendTo(port_, Rtp(kSpeaker, 5));
    EXPECT_EQ(elsewhere.Receive(), Rtp(kSpeaker, 5));
    EXPECT_FALSE(oldHost.HasPending());
    EXPECT_FALSE(listener.HasPending());
}

}  // namespace
