/*
 * Runs two DTLS-SRTP transports, a client and a server, against each other in memory. Their send
 * callbacks fill two queues, and a pump moves the queued datagrams across, so a test decides when
 * something arrives and can copy or alter it on the way. Decrypted messages end up in one list per
 * side. The tests connect first, then send media, and check the fingerprint rule, protection, the
 * dropping of replays and forgeries, and closing.
 */
#include <gtest/gtest.h>

#include <deque>

#include "rtc/Certificate.h"
#include "rtc/DtlsSrtpTransport.h"

namespace {

using rtc::impl::DtlsSrtpTransport;
using Bytes = std::vector<uint8_t>;

// Two ends wired back to back through queues (no sockets): what one sends, the other receives
// when the test pumps.
struct Pair {
    std::deque<Bytes> toServer, toClient;
    std::vector<Bytes> serverGot, clientGot;
    std::unique_ptr<DtlsSrtpTransport> client, server;

    // The two strings are the fingerprints that each side demands of the other's certificate. The
    // callbacks capture this, so a Pair must stay where it was built.
    Pair(const std::string& clientExpects, const std::string& serverExpects) {
        client = std::make_unique<DtlsSrtpTransport>(
            true, clientExpects, 1200,
            [this](const uint8_t* d, size_t n) {
                toServer.emplace_back(d, d + n);
                return true;
            },
            nullptr, [this](rtc::message_ptr m) { clientGot.push_back(Take(m)); });
        server = std::make_unique<DtlsSrtpTransport>(
            false, serverExpects, 1200,
            [this](const uint8_t* d, size_t n) {
                toClient.emplace_back(d, d + n);
                return true;
            },
            nullptr, [this](rtc::message_ptr m) { serverGot.push_back(Take(m)); });
    }
    static Bytes Take(const rtc::message_ptr& m) {
        auto* p = reinterpret_cast<const uint8_t*>(m->data());
        return Bytes(p, p + m->size());
    }
    void Pump() {
        // Delivering to one side may queue an answer for the other, hence the outer loop. The
        // limit of 100 rounds ends it even if the two sides never stop answering each other.
        for (int i = 0; i < 100 && (!toServer.empty() || !toClient.empty()); ++i) {
            while (!toServer.empty()) {
                Bytes b = std::move(toServer.front());
                toServer.pop_front();
                server->onDatagram(b.data(), b.size());
            }
            while (!toClient.empty()) {
                Bytes b = std::move(toClient.front());
                toClient.pop_front();
                client->onDatagram(b.data(), b.size());
            }
        }
    }
    void Connect() {
        // Sending just fills the queues, so both sides have been started by the time Pump delivers
        // the first datagram.
        server->start();
        client->start();
        Pump();
    }
};

Bytes Rtp(uint16_t seq) {
    // A 12-byte RTP header (version 2, payload type 96, timestamp 1, SSRC 9) padded to 100 bytes.
    // The sequence number is big-endian: Rtp(7) has 0 and 7 in bytes 2 and 3.
    Bytes p = {0x80, 96, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 1, 0, 0, 0, 9};
    p.resize(100, 0x5a);
    return p;
}

rtc::message_ptr Msg(const Bytes& b) {
    return rtc::make_message(reinterpret_cast<const std::byte*>(b.data()), b.size());
}

TEST(DtlsSrtpTransportTest, HandshakeChecksTheFingerprint) {
    const std::string mine = rtc::impl::Certificate::Get().fingerprint();
    std::string other = mine;
    // Changing the last digit alone keeps the fingerprint well formed, so it is the comparison
    // that has to fail.
    other.back() = other.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string clientExpects, serverExpects;
        bool connected;
    };
    const Case cases[] = {
        {"both pinned right", mine, mine, true},
        {"client pins another certificate", other, mine, false},
        {"server pins another certificate", mine, other, false},
        {"unknown digest", "md5 00", mine, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair(c.clientExpects, c.serverExpects);
        pair.Connect();
        // Both ends must be connected, because a side whose own check passes could otherwise hide
        // the other's refusal.
        const bool up = pair.client->state() == DtlsSrtpTransport::State::Connected &&
                        pair.server->state() == DtlsSrtpTransport::State::Connected;
        EXPECT_EQ(up, c.connected);
        // Without a handshake nothing is protected.
        EXPECT_EQ(pair.client->sendMedia(Msg(Rtp(1))), c.connected);
    }
}

TEST(DtlsSrtpTransportTest, ProtectsAndDropsForgeriesAndReplays) {
    const std::string mine = rtc::impl::Certificate::Get().fingerprint();
    Pair pair(mine, mine);
    pair.Connect();
    ASSERT_EQ(pair.server->state(), DtlsSrtpTransport::State::Connected);
    EXPECT_EQ(pair.client->srtpProfile(), "AEAD_AES_128_GCM");  // preferred when both can

    ASSERT_TRUE(pair.client->sendMedia(Msg(Rtp(7))));
    // Connect drained the queues, so the one datagram here is the protected packet. It is copied
    // now because Pump takes it away.
    ASSERT_EQ(pair.toServer.size(), 1u);
    const Bytes wire = pair.toServer.front();
    const Bytes plain = Rtp(7);
    ASSERT_GT(wire.size(), plain.size());  // the authentication tag
    // SRTP leaves the 12-byte header readable, so the comparison starts behind it, at the first
    // payload bytes.
    EXPECT_NE(Bytes(wire.begin() + 12, wire.begin() + 40),
              Bytes(plain.begin() + 12, plain.begin() + 40));
    pair.Pump();
    ASSERT_EQ(pair.serverGot.size(), 1u);
    EXPECT_EQ(pair.serverGot[0], Rtp(7));

    Bytes forged = wire;
    forged[20] ^= 1;
    // With sequence number 8, not seen before, the replay check has no reason to drop this one, so
    // authentication must do it.
    Bytes forgedNew = forged;
    forgedNew[3] = 8;  // a fresh sequence number does not help a forgery
    for (const Bytes& b : {wire, forged, forgedNew}) pair.server->onDatagram(b.data(), b.size());
    EXPECT_EQ(pair.serverGot.size(), 1u);

    // RTCP both ways.
    Bytes rr = {0x80, 201, 0, 1, 0, 0, 0, 5};
    // A receiver report without blocks, sent from server to client, the direction the RTP above
    // did not take.
    ASSERT_TRUE(pair.server->sendMedia(Msg(rr)));
    pair.Pump();
    ASSERT_EQ(pair.clientGot.size(), 1u);
    EXPECT_EQ(pair.clientGot[0], rr);
    // Refused outright: not RTP or RTCP, or shorter than an RTP header.
    EXPECT_FALSE(pair.client->sendMedia(Msg(Bytes{0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_FALSE(pair.client->sendMedia(Msg(Bytes{0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0})));

    // close_notify ends the other side.
    pair.client->stop();
    // Stopping only queues the alert; the server learns of it when it is pumped across.
    pair.Pump();
    EXPECT_EQ(pair.server->state(), DtlsSrtpTransport::State::Closed);
}

}  // namespace
