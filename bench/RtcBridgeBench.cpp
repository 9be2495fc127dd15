// Microseconds per 1200-byte packet that the media bridge adds in each direction, beside a bare
// loop doing the same SRTP work and the same socket calls, measured in the same run:
//   translator -> browser: loopback datagram -> bridge rewrite -> Track::send (protect + sendto)
//        reference:        the same packet handed straight to Track::send
//   browser -> translator: SRTP datagram -> unprotect -> track -> bridge rewrite -> send()
//        reference:        the same unprotect and delivery, then send() of the bytes as they are
// The DTLS-SRTP keys come from a real handshake between two ends of the peer layer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "rtc/Certificate.h"
#include "rtc/DtlsSrtpTransport.h"
#include "rtc/Track.h"
#include "rtc/bridge/LibDataChannelBridge.h"
#include "support/DtlsHandshake.h"
#include "tests/support/LoopbackUdp.h"
#include <spdlog/spdlog.h>

namespace {

using rtc::impl::DtlsSrtpTransport;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr size_t kPacket = 1200;
// The packet index plus one becomes the 16-bit sequence number, so a pass runs from 1 to 40000
// without wrapping; a count above 65535 would make numbers repeat within one SSRC.
constexpr int kPackets = 40000;
constexpr int kRounds = 5;

// Lets a track send through a DtlsSrtpTransport it doesn't own. The pointer is raw and starts
// null, so it must be set before the first send and the transport must outlive the sending.
struct Adapter : rtc::impl::TrackTransport {
    DtlsSrtpTransport* transport = nullptr;
    bool sendMedia(const rtc::message_ptr& m) override { return transport->sendMedia(m); }
};

// Builds a 12-byte RTP header without extension or CSRCs, then filler. Only the last SSRC byte
// varies: tag 2 gives SSRC 0x5A5A5A02. The sequence is big-endian, so 40000 is stored as 0x9C,
// 0x40.
Bytes Rtp(uint16_t seq, uint8_t ssrcTag) {
    Bytes p(kPacket, 0x5a);
    p[0] = 0x80;
    p[1] = 96;
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    p[11] = ssrcTag;
    p[12] = 0x41;  // a non-IDR slice
    return p;
}

double Micros(Clock::duration d, int n) {
    return std::chrono::duration<double, std::micro>(d).count() / n;
}

}  // namespace

// Sets up one DTLS pair, two tracks and two bridge peers, then in each round times the reference
// and the bridge in both directions on this thread, keeping the lowest figures. The exit code
// reports whether the expected packet counts passed through the bridge.
int main() {
    spdlog::set_level(spdlog::level::warn);
    // A loopback sink stands for the translator and the browser; nobody reads it.
    const mvtest::LoopbackUdp sink;
    // Connecting the UDP socket fixes its destination, so the timed paths can use plain send()
    // without an address.
    const sockaddr_in addr = sink.address();
    const int out = socket(AF_INET, SOCK_DGRAM, 0);
    connect(out, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);

    // Selects where the client's output callback puts its datagrams, and is read at each call, so
    // it must be set before sending. Until the first round it stays at Handshake, and output lands
    // in toServer.
    enum class Mode { Handshake, Udp, Capture } mode = Mode::Handshake;
    std::deque<Bytes> toServer, toClient;
    std::vector<Bytes> captured;
    const std::string fp = rtc::impl::Certificate::Get().fingerprint();
    DtlsSrtpTransport client(
        true, fp, 1200,
        [&](const uint8_t* d, size_t n) {
            // MSG_DONTWAIT keeps a full socket buffer from stalling the timed loop; the packet is
            // then reported as not sent.
            if (mode == Mode::Udp) return send(out, d, n, MSG_DONTWAIT) > 0;
            (mode == Mode::Capture ? captured.emplace_back(d, d + n)
                                   : toServer.emplace_back(d, d + n));
            return true;
        },
        nullptr, nullptr);
    // This track only receives: its transport is an empty weak_ptr, and packets reach it through
    // the server's message callback below.
    auto serverTrack = std::make_shared<rtc::Track>(rtc::Description::Video("0"),
                                                    std::weak_ptr<rtc::impl::TrackTransport>());
    serverTrack->open();
    DtlsSrtpTransport server(
        false, fp, 1200,
        [&](const uint8_t* d, size_t n) {
            toClient.emplace_back(d, d + n);
            return true;
        },
        nullptr, [&](rtc::message_ptr m) { serverTrack->incoming(std::move(m)); });
    // Must succeed before any media is sent, since both transports take their SRTP keys from it.
    // The two queues stand in for the network.
    if (!bench::RunDtlsHandshake(client, server, toServer, toClient)) {
        std::fprintf(stderr, "DTLS handshake failed\n");
        return 1;
    }
    auto adapter = std::make_shared<Adapter>();
    adapter->transport = &client;
    auto browserTrack = std::make_shared<rtc::Track>(rtc::Description::Video("0"), adapter);
    browserTrack->open();

    RTC::LibDataChannelBridge bridge;
    // The two peers differ only in scope and the flags that follow from it. The key is derived
    // from the peer, so it is made after the identity fields are filled in. The socket's receive
    // callback is empty because the benchmark calls the bridge directly.
    auto makePeer = [&](const char* scope, bool subscriber) {
        auto peer = std::make_shared<RTC::PeerContext>();
        peer->owner = "1";
        peer->peer_id = "bench";
        peer->conference_tag = "c";
        peer->scope = scope;
        peer->device_id = 1;
        peer->author_ssrc = 0x01020304;
        peer->receiver_ssrc = 0x05060708;
        peer->translator_port = sink.port;
        peer->subscriber = subscriber;
        peer->is_video = std::string(scope) == "video";
        peer->is_video_subscribe = std::string(scope) == "video-subscribe";
        peer->key = RTC::make_peer_key(peer);
        peer->media_socket = std::make_shared<RTC::LoopbackSocket>([](const uint8_t*, size_t) {});
        peer->media_socket->Start("127.0.0.1", peer->translator_port);
        return peer;
    };
    auto subscriber = makePeer("video-subscribe", true);
    subscriber->AddTrack(browserTrack);
    // 0x65 & 0x1F is 5, an H.264 IDR slice, while the 0x41 of the timed packets gives 1. Sequence
    // 0 and tag 1 place it directly before the timed packets of the same SSRC.
    const Bytes idr = [] {
        Bytes p = Rtp(0, 1);
        p[12] = 0x65;
        return p;
    }();
    Bytes work(idr);
    bridge.sendPlainRtpPacketToWebRTC(subscriber, work.data(), work.size());  // opens the gate
    auto publisher = makePeer("video", false);

    std::vector<Bytes> packets;
    // Built ahead so that allocation and filling stay out of the timed outbound loops.
    for (int i = 0; i < kPackets; ++i) packets.push_back(Rtp(static_cast<uint16_t>(i + 1), 1));

    double bestRefOut = 1e9, bestBridgeOut = 1e9, bestRefIn = 1e9, bestBridgeIn = 1e9;
    // Tag 1 belongs to the outbound packets. Two passes per round use tags 2 and 3 first, 10 and
    // 11 in the fifth round; the 8-bit tag would wrap after 127 rounds and reuse SSRCs.
    uint8_t ssrcTag = 2;
    for (int round = 0; round < kRounds; ++round) {
        // Translator -> browser.
        mode = Mode::Udp;
        auto t0 = Clock::now();
        for (const Bytes& p : packets)
            browserTrack->send(reinterpret_cast<const std::byte*>(p.data()), p.size());
        bestRefOut = std::min(bestRefOut, Micros(Clock::now() - t0, kPackets));
        t0 = Clock::now();
        // Timing starts at the bridge's datagram handler, so the loopback receive itself is not in
        // the figure.
        for (const Bytes& p : packets) bridge.onTranslatorDatagram(subscriber, p.data(), p.size());
        bestBridgeOut = std::min(bestBridgeOut, Micros(Clock::now() - t0, kPackets));

        // Browser -> translator: SRTP packets of fresh SSRCs for each pass (replay window).
        for (int pass = 0; pass < 2; ++pass) {
            // Protecting the packets happens here, before the clock starts, so the timed loop
            // below covers only the receiving side.
            mode = Mode::Capture;
            captured.clear();
            for (int i = 0; i < kPackets; ++i) {
                Bytes p = Rtp(static_cast<uint16_t>(i + 1), ssrcTag);
                browserTrack->send(reinterpret_cast<const std::byte*>(p.data()), p.size());
            }
            ++ssrcTag;
            // Pass 0 is the reference and pass 1 the bridge. The handler is replaced before the
            // captured packets are fed in, so both passes share the same unprotect and track
            // delivery.
            if (pass == 0) {
                serverTrack->onMessage(
                    [&](rtc::binary b) { send(out, b.data(), b.size(), MSG_DONTWAIT); }, nullptr);
            } else {
                serverTrack->onMessage(
                    [&](rtc::binary b) {
                        bridge.bridgeRtpToTranslator(publisher, publisher->key,
                                                     reinterpret_cast<const uint8_t*>(b.data()),
                                                     b.size());
                    },
                    nullptr);
            }
            t0 = Clock::now();
            for (const Bytes& p : captured) server.onDatagram(p.data(), p.size());
            const double us = Micros(Clock::now() - t0, static_cast<int>(captured.size()));
            (pass == 0 ? bestRefIn : bestBridgeIn) = std::min(pass == 0 ? bestRefIn : bestBridgeIn, us);
        }
    }
    const uint64_t out1 = subscriber->translator_rtp_packets.load();
    // Only pass 1 goes through the publisher, so five rounds should give 5 * 40000 = 200000; the
    // reference passes add nothing.
    const uint64_t in1 = publisher->browser_rtp_packets.load();
    std::printf("RtcBridgeBench (%s, %zu-byte RTP, %d packets, best of %d)\n",
                client.srtpProfile().c_str(), kPacket, kPackets, kRounds);
    std::printf("  translator->browser  bare Track::send      %8.3f us/packet (reference)\n",
                bestRefOut);
    std::printf("  translator->browser  bridge                %8.3f us/packet  ratio %.2f\n",
                bestBridgeOut, bestBridgeOut / bestRefOut);
    std::printf("  browser->translator  bare unprotect+send   %8.3f us/packet (reference)\n",
                bestRefIn);
    std::printf("  browser->translator  bridge                %8.3f us/packet  ratio %.2f\n",
                bestBridgeIn, bestBridgeIn / bestRefIn);
    std::printf("  delivered: %llu to the browser track, %llu to the translator\n",
                static_cast<unsigned long long>(out1), static_cast<unsigned long long>(in1));
    subscriber->media_socket->Stop();
    publisher->media_socket->Stop();
    close(out);
    // The outbound count may exceed 200000 because the IDR that opened the gate went to the same
    // subscriber before the rounds; the inbound count must match exactly.
    return out1 >= uint64_t(kPackets) * kRounds && in1 == uint64_t(kPackets) * kRounds ? 0 : 1;
}
