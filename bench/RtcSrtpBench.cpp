// Microseconds per 1200-byte packet for the layer's media hot paths, beside bare libsrtp2
// loops with the same SRTP profile measured in the same run:
//   send:    Track::send -> the handler chain a subscriber's video track has (sender reports,
//            NACK history, PLI) -> SRTP protect -> UDP sendto on loopback, the call the layer
//            makes on the selected pair's socket, beside a bare loop that copies, protects and
//            sends the same packets with the same sendto
//   receive: datagram in -> SRTP unprotect -> track dispatch -> onMessage, beside a bare protect
// The DTLS-SRTP keys come from a real handshake between two ends of the layer. The send figure
// and its reference alternate over several rounds and the best round of each counts, so that
// a burst of load from other processes does not land on one side only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <srtp2/srtp.h>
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
#include "rtc/PliHandler.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/Track.h"
#include "support/DtlsHandshake.h"
#include "tests/support/LoopbackUdp.h"

namespace {

using rtc::impl::DtlsSrtpTransport;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr size_t kPacket = 1200;
constexpr int kPackets = 50000;
constexpr int kRounds = 5;

struct Adapter : rtc::impl::TrackTransport {
    DtlsSrtpTransport* transport = nullptr;
    bool sendMedia(const rtc::message_ptr& m) override { return transport->sendMedia(m); }
    bool sendPacket(const rtc::byte* d, size_t n) override {
        return transport->sendPacket(reinterpret_cast<const uint8_t*>(d), n);
    }
};

// The socket call of the layer's direct route, for both the track and the bare loop.
bool SendTo(int fd, const uint8_t* d, size_t n, const sockaddr_in& to) {
    return sendto(fd, d, n, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(n);
}

Bytes Rtp(uint16_t seq) {
    Bytes p(kPacket, 0x5a);
    p[0] = 0x80;
    p[1] = 96;
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    p[11] = 9;
    return p;
}

double Micros(Clock::duration d, int n) {
    return std::chrono::duration<double, std::micro>(d).count() / n;
}

}  // namespace

int main() {
    // Loopback sink for the sends; nobody reads it, the kernel drops what overflows.
    const mvtest::LoopbackUdp sink;
    const sockaddr_in addr = sink.address();
    const int out = socket(AF_INET, SOCK_DGRAM, 0);

    enum class Mode { Handshake, Udp, Capture } mode = Mode::Handshake;
    std::deque<Bytes> toServer, toClient;
    std::vector<Bytes> captured;
    const std::string fp = rtc::impl::Certificate::Get().fingerprint();
    int delivered = 0;
    DtlsSrtpTransport client(
        true, fp, 1200,
        [&](const uint8_t* d, size_t n) {
            if (mode == Mode::Udp) return SendTo(out, d, n, addr);
            (mode == Mode::Capture ? captured.emplace_back(d, d + n)
                                   : toServer.emplace_back(d, d + n));
            return true;
        },
        nullptr, nullptr);
    auto serverTrack = std::make_shared<rtc::Track>(rtc::Description::Video("0"),
                                                    std::weak_ptr<rtc::impl::TrackTransport>());
    serverTrack->onMessage([&](rtc::binary) { ++delivered; }, nullptr);
    serverTrack->open();
    DtlsSrtpTransport server(
        false, fp, 1200,
        [&](const uint8_t* d, size_t n) {
            toClient.emplace_back(d, d + n);
            return true;
        },
        nullptr, [&](rtc::message_ptr m) { serverTrack->incoming(std::move(m)); });
    if (!bench::RunDtlsHandshake(client, server, toServer, toClient)) {
        std::fprintf(stderr, "DTLS handshake failed\n");
        return 1;
    }
    const std::string profile = client.srtpProfile();

    auto adapter = std::make_shared<Adapter>();
    adapter->transport = &client;
    auto track = std::make_shared<rtc::Track>(rtc::Description::Video("0"), adapter);
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(
        std::make_shared<rtc::RtpPacketizationConfig>(9, "video-send", 96, 90000));
    reporter->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
    track->setMediaHandler(reporter);
    track->chainMediaHandler(std::make_shared<rtc::PliHandler>([] {}));
    track->open();
    std::vector<Bytes> packets;
    for (int i = 0; i < kPackets; ++i) packets.push_back(Rtp(static_cast<uint16_t>(i)));

    // Reference: bare libsrtp2 protect with the negotiated profile, same sizes.
    srtp_policy_t policy{};
    if (profile == "AEAD_AES_128_GCM") {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
        srtp_crypto_policy_set_rtp_default(&policy.rtp);
        srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    }
    unsigned char key[64] = {1, 2, 3};
    policy.key = key;
    policy.ssrc.type = ssrc_any_outbound;
    policy.allow_repeat_tx = 1;
    srtp_t bare = nullptr;
    srtp_create(&bare, &policy);
    std::vector<uint8_t> buffer(kPacket + SRTP_MAX_TRAILER_LEN);
    auto t0 = Clock::now();
    for (int i = 0; i < kPackets; ++i) {
        std::copy(packets[i].begin(), packets[i].end(), buffer.begin());
        int n = static_cast<int>(kPacket);
        srtp_protect(bare, buffer.data(), &n);
    }
    const double bareUs = Micros(Clock::now() - t0, kPackets);

    // Each round sends on SSRCs of its own on both sides, so that neither protect meets a
    // packet index it has seen.
    double sendUs = 1e9, bareSendUs = 1e9;
    int ok = 0;
    mode = Mode::Udp;
    for (int round = 0; round < kRounds; ++round) {
        for (auto& p : packets) p[11] = static_cast<uint8_t>(20 + round);
        reporter->rtpConfig->ssrc = static_cast<uint32_t>(20 + round);  // counted, as a sender's
        t0 = Clock::now();
        for (int i = 0; i < kPackets; ++i) {
            std::copy(packets[i].begin(), packets[i].end(), buffer.begin());
            buffer[11] = static_cast<uint8_t>(40 + round);
            int n = static_cast<int>(kPacket);
            if (srtp_protect(bare, buffer.data(), &n) == srtp_err_status_ok)
                SendTo(out, buffer.data(), static_cast<size_t>(n), addr);
        }
        bareSendUs = std::min(bareSendUs, Micros(Clock::now() - t0, kPackets));

        ok = 0;
        t0 = Clock::now();
        for (int i = 0; i < kPackets; ++i)
            ok += track->send(reinterpret_cast<const std::byte*>(packets[i].data()), kPacket);
        sendUs = std::min(sendUs, Micros(Clock::now() - t0, kPackets));
    }
    srtp_dealloc(bare);

    mode = Mode::Capture;  // fresh indexes for the receiver's replay window
    for (int i = 0; i < kPackets; ++i) {
        Bytes p = Rtp(static_cast<uint16_t>(i));
        p[11] = 10;  // another SSRC than the sends above
        track->send(reinterpret_cast<const std::byte*>(p.data()), kPacket);
    }
    t0 = Clock::now();
    for (const Bytes& p : captured) server.onDatagram(p.data(), p.size());
    const double recvUs = Micros(Clock::now() - t0, static_cast<int>(captured.size()));

    std::printf("RtcSrtpBench (%s, %zu-byte RTP, %d packets)\n", profile.c_str(), kPacket,
                kPackets);
    std::printf("  bare libsrtp2 protect     %8.3f us/packet (reference)\n", bareUs);
    std::printf("  bare protect + sendto     %8.3f us/packet (reference for the send)\n",
                bareSendUs);
    std::printf(
        "  Track::send (protect+UDP) %8.3f us/packet  ratio %.2f to the bare send, "
        "%.2f to the bare protect  (%d sent)\n",
        sendUs, sendUs / bareSendUs, sendUs / bareUs, ok);
    std::printf("  receive+unprotect+deliver %8.3f us/packet  ratio %.2f  (%d delivered)\n", recvUs,
                recvUs / bareUs, delivered);
    close(out);
    return ok == kPackets && delivered == kPackets ? 0 : 1;
}
