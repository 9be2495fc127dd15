// The server side of the WebRTC fan-out comparison: one plain RTP stream in, N WebRTC viewers
// out, through the parts the server itself uses: the relay translator fans the author's stream
// out to each viewer's loopback socket, and the media bridge protects and sends it to the
// viewer's peer connection.
//
//   bench_rtc_fanout_server RTP_PORT [SCOPE]
//
// RTP_PORT (127.0.0.1) takes the paced sender's stream. Its SSRC and payload type are whatever
// the sender chose; the ingest socket puts the author's SSRC and the desktop client's payload
// type (111 audio, 96 video) on each packet and passes it to the translator, as a desktop
// client's author stream would arrive there. SCOPE is the viewers' scope
// ("audio-subscribe" by default: the path without the H.264 keyframe gate, which would hold back
// an opaque payload forever).
//
// Signalling is one JSON object per line on stdin/stdout:
//   out {"event":"ready","rtp_port":P,"pid":PID}
//   in  {"cmd":"offer","id":ID,"sdp":SDP}          a viewer's offer (recvonly)
//   out {"event":"answer","id":ID,"sdp":SDP}       then {"event":"candidate","id",...}
//   in  {"cmd":"candidate","id":ID,"candidate":C,"mid":M}
//   in  {"cmd":"stats"}  out {"event":"stats",...}
//   in  {"cmd":"quit"} or end of input
// Everything binds 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/Config.h"
#include "rtc/bridge/ILibDataChannelBridge.h"
#include "translator/Proof.h"
#include "translator/Translator.h"

namespace {

constexpr uint32_t kAuthor = 0x5A5A0001;
constexpr const char* kAuthorKey = "bench-author-key";
constexpr int kBatch = 32;
constexpr size_t kMaxDatagram = 2048;

std::mutex g_out;

void Emit(const nlohmann::json& j) {
    std::lock_guard lock(g_out);
    std::cout << j.dump() << '\n' << std::flush;
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Takes the sender's datagrams on `port`, names the author's SSRC and hands them to the relay.
class Ingest {
public:
    Ingest(uint16_t port, uint16_t relayPort, uint8_t payloadType) : payloadType_(payloadType) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int big = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        sockaddr_in a = Loopback(port);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            perror("bind");
            std::exit(2);
        }
        // Not connected: the sender's datagrams come from its own port.
        relay_ = Loopback(relayPort);
        // The author's key packet proves this socket as the author's source.
        const auto key = Translator::MakeKeyPacket(kAuthor, kAuthorKey);
        sendto(fd_, key.data(), key.size(), 0, reinterpret_cast<sockaddr*>(&relay_),
               sizeof relay_);
        thread_ = std::thread([this] { Run(); });
        // The driver reads this thread's CPU apart: it stands in for the client's own stamping
        // and sending, which a real author stream costs the server nothing.
        pthread_setname_np(thread_.native_handle(), "bench-ingest");
    }
    ~Ingest() {
        running_ = false;
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }

private:
    void Run() {
        std::vector<uint8_t> buffers(kBatch * kMaxDatagram);
        mmsghdr msgs[kBatch];
        iovec iovs[kBatch];
        while (running_) {
            for (int i = 0; i < kBatch; ++i) {
                iovs[i] = {buffers.data() + i * kMaxDatagram, kMaxDatagram};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iovs[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(fd_, msgs, kBatch, MSG_WAITFORONE, nullptr);
            if (n <= 0) {
                if (!running_) return;
                continue;
            }
            // Only RTP is passed on (the relay's echoes and anything else are dropped here).
            int out = 0;
            for (int i = 0; i < n; ++i) {
                uint8_t* p = buffers.data() + i * kMaxDatagram;
                const unsigned len = msgs[i].msg_len;
                if (len < 12 || (p[0] & 0xC0) != 0x80) continue;
                p[1] = static_cast<uint8_t>((p[1] & 0x80) | payloadType_);
                p[8] = kAuthor >> 24;
                p[9] = kAuthor >> 16 & 0xFF;
                p[10] = kAuthor >> 8 & 0xFF;
                p[11] = kAuthor & 0xFF;
                iovs[out] = {p, len};
                msgs[out] = {};
                msgs[out].msg_hdr.msg_iov = &iovs[out];
                msgs[out].msg_hdr.msg_iovlen = 1;
                msgs[out].msg_hdr.msg_name = &relay_;
                msgs[out].msg_hdr.msg_namelen = sizeof relay_;
                ++out;
            }
            if (out > 0) sendmmsg(fd_, msgs, out, 0);
        }
    }

    const uint8_t payloadType_;
    int fd_ = -1;
    sockaddr_in relay_{};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s RTP_PORT [SCOPE]\n", argv[0]);
        return 2;
    }
    const auto rtpPort = static_cast<uint16_t>(std::atoi(argv[1]));
    const std::string scope = argc > 2 ? argv[2] : "audio-subscribe";
    // Standard output carries the signalling: log lines go to standard error.
    spdlog::set_default_logger(spdlog::stderr_logger_mt("bench"));
    spdlog::stderr_logger_mt("System");
    spdlog::stderr_logger_mt("Error");
    spdlog::set_level(spdlog::level::warn);
    setenv("MV_WEBRTC_BIND_ADDRESS", "127.0.0.1", 1);
    Common::ReloadEnv();

    Translator::Translator relay;
    if (!relay.Start(0, false)) return 2;
    relay.AddTranslation(kAuthor, {Transport::Address("192.0.2.10", 0), kAuthorKey});
    Ingest ingest(rtpPort, relay.GetPort(), scope.rfind("audio", 0) == 0 ? 111 : 96);

    auto bridge = RTC::CreateLibDataChannelBridge();
    // Packets sent to each viewer, by its id. A viewer that ends keeps the count it last had
    // here, so the total only grows; a poller takes the counts four times a second, so that a
    // peer that ends between two "stats" commands still shows what was sent to it.
    std::mutex sentMutex;
    std::map<std::string, uint64_t> sentByViewer;  // guarded by sentMutex
    const auto takeCounts = [&] {
        const auto s = bridge->GetBridgeStats();
        std::lock_guard lock(sentMutex);
        for (const auto& peer : s.peer_stats)
            sentByViewer[peer.owner] = peer.translator_rtp_packets;
        return s;
    };
    std::atomic<bool> polling{true};
    std::thread poller([&] {
        pthread_setname_np(pthread_self(), "bench-stats");
        while (polling.load()) {
            takeCounts();
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    uint32_t nextReceiver = 0x6B000001;
    Emit({{"event", "ready"}, {"rtp_port", rtpPort}, {"pid", getpid()}});

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("cmd")) continue;
        const std::string cmd = j.value("cmd", "");
        if (cmd == "quit") break;
        if (cmd == "offer") {
            const std::string id = j.value("id", "");
            const uint32_t receiver = nextReceiver++;
            const std::string key = "bench-viewer-" + id;
            relay.AddReceiver(kAuthor, receiver, {Transport::Address("192.0.2.11", 0), key});
            RTC::Offer offer;
            offer.owner = id;
            offer.peer_id = "pc";
            offer.conference_tag = "bench";
            offer.scope = scope;
            offer.sdp = j.value("sdp", "");
            offer.device_id = 1;
            offer.author_ssrc = kAuthor;
            offer.receiver_ssrc = receiver;
            offer.translator_port = relay.GetPort();
            offer.translator_host = "127.0.0.1";
            offer.proof_key = key;
            RTC::BridgeCallbacks callbacks;
            callbacks.on_answer = [id](const RTC::Answer& a) {
                Emit({{"event", "answer"}, {"id", id}, {"sdp", a.sdp}});
            };
            callbacks.on_local_candidate = [id](const RTC::LocalIceCandidate& c) {
                Emit({{"event", "candidate"},
                      {"id", id},
                      {"candidate", c.candidate},
                      {"mid", c.sdp_mid}});
            };
            bridge->HandleBridgeOffer(offer, std::move(callbacks));
        } else if (cmd == "candidate") {
            RTC::IceCandidate c;
            c.owner = j.value("id", "");
            c.peer_id = "pc";
            c.conference_tag = "bench";
            c.scope = scope;
            c.candidate = j.value("candidate", "");
            c.sdp_mid = j.value("mid", "");
            bridge->HandleBridgeIceCandidate(c);
        } else if (cmd == "stats") {
            const auto s = takeCounts();
            const auto r = relay.GetStatsSnapshot();
            uint64_t sent = 0;
            {
                std::lock_guard lock(sentMutex);
                for (const auto& [viewer, packets] : sentByViewer) sent += packets;
            }
            Emit({{"event", "stats"},
                  {"peers", s.peers},
                  {"translator_rtp_packets", sent},
                  {"send_failures", s.send_failures},
                  {"dropped_packets", s.dropped_packets},
                  {"relay_in", r.rtp_in_packets_total},
                  {"relay_out", r.rtp_out_packets_total},
                  {"relay_unproven", r.unproven_dropped_total}});
        }
    }
    polling = false;
    poller.join();
    bridge.reset();
    return 0;
}
