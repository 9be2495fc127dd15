/*
 * Runs RTPSocket over loopback and checks address family choice, logging, sending and both kinds
 * of delivery. Raw callbacks get classified datagrams unchanged, whereas packet receivers get
 * those that also parse. In the delivery tests a Sink collects the results on the receive thread,
 * and the test sends an end marker last and waits for it before comparing.
 */
#include "transport/RTPSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackPeer.h"
#include "support/LogCapture.h"
#include "transport/RTCPPacket.h"
#include "transport/RTPPacket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Transport::Address;
using Transport::RTCPPacket;
using Transport::RTPPacket;
using Transport::RTPSocket;

// The payload type fills the whole second byte, so the marker bit stays clear for values below
// 128. The sequence number goes high byte first: 0xFFFF, used by the end marker, sets it apart
// from the other datagrams here.
Bytes Rtp(uint8_t payloadType, uint16_t seq, Bytes payload = {0xAB}) {
    Bytes b{0x80,
            payloadType,
            static_cast<uint8_t>(seq >> 8),
            static_cast<uint8_t>(seq),
            0,
            0,
            0,
            1,
            0x0A,
            0x0B,
            0x0C,
            0x0D};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Length 6 gives (6 + 1) * 4 = 28 bytes. This counts as RTCP but isn't accepted by the packet
// parser, so it tells raw delivery from parsed delivery.
Bytes SenderReport() {
    Bytes b(28, 0);
    b[0] = 0x80;
    b[1] = 200;
    b[3] = 6;
    return b;
}

const Bytes kKeyframeRequest = {0x80, 0xCC, 0, 4, 0x11, 0x22, 0x33, 0x44, 0, 0,
                                0,    1,    0, 0, 0,    0,    0,    0,    0, 0};
const Bytes kShortRtcp = {0x81, 201, 0, 1, 1, 2, 3, 4};
// Sent last in every exchange: datagrams are handled in order on one thread, so once it is
// seen every earlier one has been handled.
const Bytes kEnd = Rtp(96, 0xFFFF);

// What reaches a socket's callbacks or packet receivers, with a wait for the end marker.
class Sink : public Transport::ISocket {
public:
    // The callback keeps references to this sink and to the vector, so both must outlive the
    // socket's receive thread. Declaring them before the socket ensures that, since locals are
    // destroyed in reverse order.
    RTPSocket::RawCallback Raw(std::vector<Bytes>& into) {
        return [this, &into](const uint8_t* data, uint16_t length, const Address& from) {
            std::lock_guard lock(mutex_);
            into.emplace_back(data, data + length);
            lastFrom = from;
            // Compared with the stored copy after the push, so the marker itself is part of the
            // expected lists.
            if (into.back() == kEnd) ended_ = true;
            cv_.notify_all();
        };
    }
    // Stores the packet as it is written back, not as it arrived, so expected values are
    // serializer output. The sender address is read without a check and must not be null.
    void Send(const Transport::IPacket& packet, const Address* from) override {
        Bytes out(packet.GetSerializedSize());
        uint32_t size = 0;
        packet.Serialize(out.data(), size);
        std::lock_guard lock(mutex_);
        (packet.GetType() == 1 ? rtp : rtcp).push_back(out);
        lastFrom = *from;
        if (out == kEnd) ended_ = true;
        cv_.notify_all();
    }
    // Gives false after five seconds without the marker, so a lost datagram fails the test instead
    // of hanging it.
    bool WaitForEnd() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return ended_; });
    }

    // Filled under the mutex but read by the tests without it, which works because they wait for
    // the last datagram first.
    std::vector<Bytes> rtp, rtcp;
    Address lastFrom;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
};

TEST(RTPSocketTest, AutoFollowsTheDefaultDestinationElseDualStack) {
    struct Case {
        const char* name;
        const char* defaultHost;
        Address::Type senderType;
    };
    const Case kCases[] = {
        {"no default destination: dual-stack IPv6", nullptr, Address::IPv6},
        {"IPv4 default destination", "127.0.0.1", Address::IPv4},
        {"IPv6 default destination", "::1", Address::IPv6},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Sink sink;  // outlives the socket's receive thread
        std::vector<Bytes> rtp, rtcp;
        RTPSocket socket;
        socket.SetRawReceiver(sink.Raw(rtp), sink.Raw(rtcp));
        // Nothing is sent to port 9: the default address matters here only for its family. It's
        // set before Start, which is where Auto has to be turned into a family to bind.
        if (c.defaultHost != nullptr) socket.SetDefaultAddress(c.defaultHost, 9);
        socket.Start(Address::Auto, 0);
        ASSERT_TRUE(socket.Runned());
        LoopbackPeer peer;  // IPv4: a dual-stack socket sees it as ::ffff:127.0.0.1
        peer.SendTo(socket.GetBindedPort(), kEnd);
        ASSERT_TRUE(sink.WaitForEnd());
        EXPECT_EQ(sink.lastFrom.type, c.senderType);
    }
}

TEST(RTPSocketTest, StartedIsLoggedOnlyWhenTheSocketRuns) {
    mvtest::LogCapture logs;
    RTPSocket never;
    // Stopping a socket that was never started must leave both logs empty.
    never.Stop();
    EXPECT_EQ(logs.System() + logs.Error(), "");

    RTPSocket first;
    first.Start(Address::IPv4, 0);
    ASSERT_TRUE(first.Runned());
    const std::string port = std::to_string(first.GetBindedPort());
    EXPECT_EQ(mvtest::CountOf(logs.System(), "] started, port: " + port), 2u);  // UDP, RTP
    EXPECT_NE(logs.System().find("RTPSocket["), std::string::npos);

    RTPSocket second;
    second.Start(Address::IPv4, first.GetBindedPort());  // port taken
    EXPECT_FALSE(second.Runned());
    // The one line still belongs to the first socket, so the failed start added none of its own.
    EXPECT_EQ(mvtest::CountOf(logs.System(), "RTPSocket["), 1u);
    EXPECT_NE(logs.Error().find("bind error"), std::string::npos);

    first.Stop();
    EXPECT_NE(logs.System().find("] ended, port: " + port), std::string::npos);
    // One line for the start and one for the end of the first socket; the second still has none.
    EXPECT_EQ(mvtest::CountOf(logs.System(), "RTPSocket["), 2u);
}

TEST(RTPSocketTest, SendsGoToTheGivenOrTheDefaultAddress) {
    mvtest::LogCapture logs;
    RTPSocket socket;
    socket.Start(Address::IPv4, 0);
    LoopbackPeer peer;
    const Bytes first = Rtp(111, 1);
    // Three sends that must do nothing: no address at all, zero length, and null data with a
    // length.
    socket.SendRaw(first.data(), static_cast<uint16_t>(first.size()), nullptr);  // no default
    socket.SendRaw(first.data(), 0, &peer.address());
    socket.SendRaw(nullptr, 5, &peer.address());
    EXPECT_FALSE(peer.HasPending());

    socket.SetDefaultAddress("127.0.0.1", peer.port());
    socket.SendRaw(first.data(), static_cast<uint16_t>(first.size()), nullptr);
    EXPECT_EQ(peer.Receive(), first);

    RTCPPacket request;
    request.header.packet_type = RTCPPacket::kTypeApp;
    request.header.length = 1;
    request.app.name = 1;
    request.app.ssrc = 0x11223344;
    socket.Send(request, nullptr);
    // Compared with the literal bytes, whose length field is 4 although the record says 1.
    EXPECT_EQ(peer.Receive(), kKeyframeRequest);

    // A record too large for the send buffer is refused rather than written past it.
    static const Bytes huge(40000, 1);
    // Datagrams reach the peer in order, so the next one it receives being the small one shows
    // that nothing of this record was sent.
    socket.Send(RTPPacket(huge.data(), static_cast<uint32_t>(huge.size())), &peer.address());
    const Address to[] = {peer.address(), peer.address()};
    // The same address twice counts as two receivers, so the peer gets two copies.
    EXPECT_EQ(socket.SendRawBatch(first.data(), static_cast<uint16_t>(first.size()), to, 2), 2u);
    EXPECT_EQ(peer.Receive(), first);
    EXPECT_EQ(peer.Receive(), first);
    EXPECT_EQ(logs.Error(), "");

    // The default address is still set, so what keeps the next sends from going out is the stopped
    // socket.
    socket.Stop();
    socket.SendRaw(first.data(), static_cast<uint16_t>(first.size()), nullptr);
    socket.Send(request, nullptr);
    EXPECT_FALSE(peer.HasPending());
}

TEST(RTPSocketTest, RawCallbacksGetEveryRtpAndRtcpDatagramAsItCame) {
    Sink sink;
    std::vector<Bytes> rtp, rtcp;
    RTPSocket socket;
    socket.SetRawReceiver(sink.Raw(rtp), sink.Raw(rtcp));
    socket.Start(Address::IPv4, 0);
    LoopbackPeer peer;
    const Bytes opus = Rtp(111, 1);
    const Bytes unparsable = {0x80, 96};  // classifies as RTP, too short to parse
    const Bytes pcmu = Rtp(0, 2);
    const Bytes version1 = {0x40, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Type 0 and version 1 are classified as neither RTP nor RTCP, so they must reach neither
    // callback. The two-byte datagram does get through, because raw delivery classifies without
    // parsing.
    for (const Bytes& d :
         {opus, unparsable, pcmu, version1, SenderReport(), kKeyframeRequest, kEnd}) {
        peer.SendTo(socket.GetBindedPort(), d);
    }
    ASSERT_TRUE(sink.WaitForEnd());
    EXPECT_EQ(rtp, (std::vector<Bytes>{opus, unparsable, kEnd}));
    EXPECT_EQ(rtcp, (std::vector<Bytes>{SenderReport(), kKeyframeRequest}));
    EXPECT_EQ(sink.lastFrom, peer.address());
}

TEST(RTPSocketTest, PacketReceiversGetParsedPackets) {
    Sink sink;
    RTPSocket socket;
    socket.SetReceiver(&sink, &sink);
    socket.Start(Address::IPv6, 0);
    LoopbackPeer peer(true);
    const Bytes opus = Rtp(111, 1, {1, 2, 3});
    // Four of the seven arrive. The two-byte datagram and the sender report are classified but
    // fail to parse, and type 8 isn't a carried type.
    for (const Bytes& d :
         {opus, Bytes{0x80, 96}, Rtp(8, 3), SenderReport(), kShortRtcp, kKeyframeRequest, kEnd}) {
        peer.SendTo(socket.GetBindedPort(), d);
    }
    ASSERT_TRUE(sink.WaitForEnd());
    EXPECT_EQ(sink.rtp, (std::vector<Bytes>{opus, kEnd}));
    // The 8-byte packet is accepted but written back as a bare header.
    EXPECT_EQ(sink.rtcp, (std::vector<Bytes>{Bytes{0x81, 201, 0, 0}, kKeyframeRequest}));
    EXPECT_EQ(sink.lastFrom, peer.address());
}

TEST(RTPSocketTest, InstallingOneKindOfDeliveryRemovesTheOther) {
    struct Case {
        const char* name;
        bool rawLast;
    };
    for (const Case& c :
         {Case{"receivers after callbacks", false}, Case{"callbacks after receivers", true}}) {
        SCOPED_TRACE(c.name);
        Sink raw, parsed;
        std::vector<Bytes> rtp, rtcp;
        RTPSocket socket;
        // Both orders are tried because the rule is that the last call wins, whichever kind it
        // installs.
        if (c.rawLast) {
            socket.SetReceiver(&parsed, &parsed);
            socket.SetRawReceiver(raw.Raw(rtp), raw.Raw(rtcp));
        } else {
            socket.SetRawReceiver(raw.Raw(rtp), raw.Raw(rtcp));
            socket.SetReceiver(&parsed, &parsed);
        }
        socket.Start(Address::IPv4, 0);
        LoopbackPeer peer;
        peer.SendTo(socket.GetBindedPort(), kKeyframeRequest);
        peer.SendTo(socket.GetBindedPort(), kEnd);
        // Only the kind installed last gets the marker; waiting on the other would run into the
        // timeout.
        Sink& used = c.rawLast ? raw : parsed;
        ASSERT_TRUE(used.WaitForEnd());
        // Stopped before the vectors are read, so that no further datagram is taken in during the
        // checks on the side that must stay empty.
        socket.Stop();
        if (c.rawLast) {
            EXPECT_EQ(rtcp.size(), 1u);
            EXPECT_TRUE(parsed.rtp.empty() && parsed.rtcp.empty());
        } else {
            EXPECT_EQ(parsed.rtcp.size(), 1u);
            EXPECT_TRUE(rtp.empty() && rtcp.empty());
        }
    }
}

TEST(RTPSocketTest, AnRtpSocketAsReceiverSendsBackToTheSender) {
    RTPSocket echo;
    echo.Start(Address::IPv4, 0);
    RTPSocket front;
    // A socket is itself a packet receiver: its Send takes the sender's address as the
    // destination. The datagram that front receives therefore goes back to the peer through echo.
    front.SetReceiver(&echo, &echo);
    front.Start(Address::IPv4, 0);
    LoopbackPeer peer;
    const Bytes opus = Rtp(111, 7, {5, 6});
    peer.SendTo(front.GetBindedPort(), opus);
    Address from;
    EXPECT_EQ(peer.Receive(&from), opus);
    // The answer leaves from the port of echo, not from the one the peer wrote to, which shows
    // which socket sent it.
    EXPECT_EQ(from.getPort(), echo.GetBindedPort());
}

}  // namespace
