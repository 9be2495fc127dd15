// End-to-end relay through the running core: a core is started on a temporary data folder, an
// author and N receiving sessions are placed in one conference, the author announces a
// microphone with the device commands (so the stream and its N receivers are placed on the
// core's translator pool exactly as for clients), and each receiver proves its address with one
// header-only packet. Then a source floods the relay port with 1200-byte RTP packets of the
// author's SSRC, and the N receiving sockets count what arrives.
//
// In the same run, for the same N receiving sockets: the raw limit of the machine, one bare
// sendmmsg of N messages per packet. Printed: datagrams/s delivered for both and their ratio,
// then, at a paced 40000 deliveries/s, p50 and p99 one-way latency through the relay and raw, and
// the p99 the relay adds. A load program, not a timed test: `make bench` runs it.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "processor/media/TranslatorPool.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/MemberGrant.h"
#include "processor/root/Processor.h"
#include "proto/CmdDeviceConnect.h"
#include "proto/CmdDeviceParams.h"
#include "tests/support/CoreConfig.h"
#include "tests/support/ProcessorPeer.h"
#include "tests/support/RecordingSession.h"
#include "tests/support/TempDir.h"
#include "transport/Address.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPacketSize = 1200;
constexpr int kWindows = 5;
constexpr auto kWarmup = std::chrono::milliseconds(150);
constexpr auto kWindow = std::chrono::milliseconds(500);
constexpr int kReceiverBuffer = 8 << 20;
constexpr uint64_t kInFlight = 384;  // source packets not yet taken by the relay
// The latency runs deliver this many datagrams per second, well below the relay's limit at
// every fan-out, so that they measure the path and not a queue.
constexpr double kPacedDeliveries = 40000;
constexpr int kPacedPackets = 2000;
constexpr char kTag[] = "bench";

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

std::vector<uint8_t> Packet(uint32_t ssrc) {
    std::vector<uint8_t> p(kPacketSize, 0);
    p[0] = 0x80;
    p[1] = 111;
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    return p;
}

// N loopback sockets drained by a few threads with recvmmsg. Each datagram's bytes 12..19 may
// carry its send time; while `timing` is on, the drains keep one-way latencies.
class Receivers {
public:
    explicit Receivers(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiverBuffer,
                             sizeof(kReceiverBuffer)) != 0) {
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiverBuffer, sizeof(kReceiverBuffer));
            }
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            sockaddr_storage bound{};
            socklen_t len = sizeof(bound);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
            fds_.push_back(fd);
            addresses_.emplace_back(&bound);
        }
        const size_t threads = std::min<size_t>(n, 3);
        latencies_.resize(threads);
        for (size_t t = 0; t < threads; ++t) {
            latencies_[t].reserve(size_t{kPacedPackets} * n);
            const int ep = ::epoll_create1(EPOLL_CLOEXEC);
            for (size_t i = t; i < n; i += threads) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.fd = fds_[i];
                ::epoll_ctl(ep, EPOLL_CTL_ADD, fds_[i], &ev);
            }
            epolls_.push_back(ep);
            threads_.emplace_back([this, ep, t] { Drain(ep, latencies_[t]); });
        }
    }
    ~Receivers() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        for (int fd : epolls_) ::close(fd);
        for (int fd : fds_) ::close(fd);
    }
    // Sends one datagram from receiver i (its proof of address to the relay).
    void SendFrom(size_t i, const std::vector<uint8_t>& data, const Transport::Address& to) {
        ::sendto(fds_[i], data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to.ipv4),
                 sizeof(to.ipv4));
    }
    const std::vector<Transport::Address>& addresses() const { return addresses_; }
    uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }
    void Timing(bool on) {
        if (on) {
            for (auto& l : latencies_) l.clear();
        }
        timing_.store(on, std::memory_order_release);
    }
    // Latencies kept since Timing(true), in ns; call after Timing(false) and a pause.
    std::vector<int64_t> Latencies() const {
        std::vector<int64_t> all;
        for (const auto& l : latencies_) all.insert(all.end(), l.begin(), l.end());
        return all;
    }

private:
    void Drain(int ep, std::vector<int64_t>& latencies) {
        constexpr unsigned kBatch = 64;
        uint8_t buffers[kBatch][64];
        iovec iov[kBatch];
        mmsghdr msgs[kBatch];
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i] = {buffers[i], sizeof(buffers[i])};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        epoll_event events[64];
        while (!stop_.load(std::memory_order_relaxed)) {
            const int n = ::epoll_wait(ep, events, 64, 50);
            for (int e = 0; e < n; ++e) {
                int got;
                do {
                    got = ::recvmmsg(events[e].data.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
                    if (got <= 0) break;
                    delivered_.fetch_add(got, std::memory_order_relaxed);
                    if (timing_.load(std::memory_order_acquire)) {
                        const int64_t now = NowNs();
                        for (int m = 0; m < got; ++m) {
                            int64_t sent = 0;
                            std::memcpy(&sent, buffers[m] + 12, sizeof(sent));
                            if (sent > 0 && latencies.size() < latencies.capacity()) {
                                latencies.push_back(now - sent);
                            }
                        }
                    }
                } while (got == static_cast<int>(kBatch));
            }
        }
    }

    std::vector<int> fds_;
    std::vector<int> epolls_;
    std::vector<Transport::Address> addresses_;
    std::vector<std::thread> threads_;
    std::vector<std::vector<int64_t>> latencies_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> timing_{false};
    std::atomic<uint64_t> delivered_{0};
};

// The stream placed through the core: the relay address and the author's SSRC.
struct Stream {
    Transport::Address relay;
    uint32_t ssrc = 0;
};

class Core {
public:
    Core() {
        mvtest::ClearCoreOverrides();
        if (!mvtest::UseCoreIni(dir_, dir_.File("mvserver.conf"), {.fail2ban = false},
                                "[Translator]\nStartPort=0\n")) {
            std::abort();
        }
        core_ = std::make_unique<Processor::Processor>();
        if (!core_->Run()) std::abort();
        Processor::ProcessorPeer::Conferences(*core_).AddConference(
            kTag, 1, "Bench", "", Proto::ConferenceType::Undefined, 1, 0, false);
    }

    // An author and one session per receiving socket in the conference; the author announces a
    // microphone; each receiver proves its address with its offered SSRC.
    Stream Place(Receivers& receivers, int64_t firstId) {
        auto author = Join(firstId, Processor::MemberGrant::speaker);
        std::vector<std::shared_ptr<mvtest::RecordingSession>> sessions;
        for (size_t i = 0; i < receivers.addresses().size(); ++i) {
            sessions.push_back(Join(firstId + 1 + static_cast<int64_t>(i), 0));
        }
        core_->GetNewDeviceParams(author, {});
        const auto params = nlohmann::json::parse(author->Take().at(0))["device_params"];
        Proto::DEVICE_CONNECT::Command cmd;
        cmd.device_type = Proto::DeviceType::Microphone;
        cmd.device_id = params["id"].get<uint32_t>();
        cmd.author_ssrc = params["ssrc"].get<uint32_t>();
        core_->AddCaptureDevice(author, cmd);
        Stream stream;
        stream.ssrc = cmd.author_ssrc;
        for (size_t i = 0; i < sessions.size(); ++i) {
            for (const std::string& m : sessions[i]->Take()) {
                const auto f = nlohmann::json::parse(m);
                if (!f.contains("device_connect")) continue;
                const auto& offer = f["device_connect"];
                stream.relay = Transport::Address("127.0.0.1", offer["port"].get<uint16_t>());
                std::vector<uint8_t> proof = Packet(offer["receiver_ssrc"].get<uint32_t>());
                proof.resize(12);
                receivers.SendFrom(i, proof, stream.relay);
            }
        }
        sessions_.insert(sessions_.end(), sessions.begin(), sessions.end());
        sessions_.push_back(author);
        return stream;
    }

    Processor::Processor& core() { return *core_; }

private:
    std::shared_ptr<mvtest::RecordingSession> Join(int64_t id, uint32_t grants) {
        auto s = std::make_shared<mvtest::RecordingSession>();
        Processor::ProcessorPeer::Clients(*core_).AddClient(s, Proto::MemberType::User,
                                                            "u" + std::to_string(id), "U", id, {},
                                                            0, 0, 0, std::string(64, 'k'), "", "");
        Processor::ProcessorPeer::Conferences(*core_).AddClient(
            Processor::ConferenceKey::Tag(kTag), id, s, grants, 0, false, false, false);
        return s;
    }

    mvtest::TempDir dir_;
    std::unique_ptr<Processor::Processor> core_;
    std::vector<std::shared_ptr<mvtest::RecordingSession>> sessions_;
};

double Rate(const Receivers& receivers) {
    std::this_thread::sleep_for(kWarmup);  // a load program: the window is wall-clock time
    const uint64_t d0 = receivers.delivered();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const uint64_t d1 = receivers.delivered();
    return static_cast<double>(d1 - d0) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Floods the relay, keeping at most kInFlight packets ahead of what has arrived (delivered / N):
// packets dropped at the relay's door would only measure contention on its queue.
double MeasureRelay(const Receivers& receivers, const Stream& stream) {
    const uint64_t n = receivers.addresses().size();
    std::atomic<bool> stop{false};
    std::thread source([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::vector<uint8_t> packet = Packet(stream.ssrc);
        iovec iov{packet.data(), packet.size()};
        mmsghdr msgs[64];
        for (auto& m : msgs) {
            m = {};
            m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&stream.relay.ipv4);
            m.msg_hdr.msg_namelen = sizeof(stream.relay.ipv4);
            m.msg_hdr.msg_iov = &iov;
            m.msg_hdr.msg_iovlen = 1;
        }
        const uint64_t base = receivers.delivered() / n;
        uint64_t sent = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            if (sent - (receivers.delivered() / n - base) > kInFlight) {
                std::this_thread::yield();
                continue;
            }
            const int rc = ::sendmmsg(fd, msgs, 64, 0);
            if (rc > 0) sent += static_cast<uint64_t>(rc);
        }
        ::close(fd);
    });
    const double rate = Rate(receivers);
    stop = true;
    source.join();
    return rate;
}

// Waits until nothing more arrives for a while: the backlog of a flood is drained.
void Quiesce(const Receivers& receivers) {
    uint64_t last = receivers.delivered();
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t now = receivers.delivered();
        if (now == last) return;
        last = now;
    }
}

// The raw limit: one sendmmsg of N messages (the same packet to the N sockets) per packet.
double MeasureRaw(const Receivers& receivers) {
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::vector<uint8_t> packet(kPacketSize, 0);
        iovec iov{packet.data(), packet.size()};
        const auto& targets = receivers.addresses();
        std::vector<mmsghdr> msgs(targets.size());
        for (size_t i = 0; i < targets.size(); ++i) {
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&targets[i].ipv4);
            msgs[i].msg_hdr.msg_namelen = sizeof(targets[i].ipv4);
            msgs[i].msg_hdr.msg_iov = &iov;
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        while (!stop.load(std::memory_order_relaxed)) {
            ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), 0);
        }
        ::close(fd);
    });
    const double rate = Rate(receivers);
    stop = true;
    sender.join();
    return rate;
}

struct Latency {
    double p50us = 0;
    double p99us = 0;
};

// kPacedPackets timestamped packets at kPacedDeliveries / N per second, either to the relay (one
// datagram) or straight to the N sockets (one sendmmsg of N).
Latency MeasureLatency(Receivers& receivers, const Stream* relay) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<uint8_t> packet = Packet(relay ? relay->ssrc : 0);
    iovec iov{packet.data(), packet.size()};
    const auto& targets = receivers.addresses();
    std::vector<mmsghdr> msgs(relay ? 1 : targets.size());
    for (size_t i = 0; i < msgs.size(); ++i) {
        const Transport::Address& to = relay ? relay->relay : targets[i];
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to.ipv4);
        msgs[i].msg_hdr.msg_namelen = sizeof(to.ipv4);
        msgs[i].msg_hdr.msg_iov = &iov;
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const auto pace = std::chrono::nanoseconds(
        static_cast<int64_t>(1e9 * static_cast<double>(targets.size()) / kPacedDeliveries));
    receivers.Timing(true);
    auto next = Clock::now();
    for (int i = 0; i < kPacedPackets; ++i) {
        next += pace;
        while (Clock::now() < next) {
        }
        const int64_t now = NowNs();
        std::memcpy(packet.data() + 12, &now, sizeof(now));
        ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last ones arrive
    receivers.Timing(false);
    ::close(fd);
    std::vector<int64_t> all = receivers.Latencies();
    Latency l;
    if (all.empty()) return l;
    std::sort(all.begin(), all.end());
    l.p50us = static_cast<double>(all[all.size() / 2]) / 1000.0;
    l.p99us = static_cast<double>(all[all.size() * 99 / 100]) / 1000.0;
    return l;
}

}  // namespace

int main() {
    Core core;
    std::printf(
        "Relay through the running core (device commands, proven receivers), %zu-byte "
        "packets, best of %d windows of %lld ms\n",
        kPacketSize, kWindows, static_cast<long long>(kWindow.count()));
    std::printf("raw: one sendmmsg of N messages per packet, no relay\n");
    std::printf("%4s %14s %14s %7s %10s %10s %10s %10s %12s\n", "N", "relay dgram/s", "raw dgram/s",
                "ratio", "relay p50", "relay p99", "raw p50", "raw p99", "added p99us");
    int64_t nextId = 1000;
    for (size_t n : {1, 4, 16, 64}) {
        Receivers receivers(n);
        const Stream stream = core.Place(receivers, nextId);
        nextId += static_cast<int64_t>(n) + 1;
        double relay = 0, raw = 0;
        for (int w = 0; w < kWindows; ++w) {
            relay = std::max(relay, MeasureRelay(receivers, stream));
            Quiesce(receivers);
            raw = std::max(raw, MeasureRaw(receivers));
            Quiesce(receivers);
        }
        const Latency lr = MeasureLatency(receivers, &stream);
        Quiesce(receivers);
        const Latency lw = MeasureLatency(receivers, nullptr);
        std::printf("%4zu %14.0f %14.0f %6.2fx %8.1fus %8.1fus %8.1fus %8.1fus %12.1f\n", n, relay,
                    raw, raw > 0 ? relay / raw : 0.0, lr.p50us, lr.p99us, lw.p50us, lw.p99us,
                    lr.p99us - lw.p99us);
        std::fflush(stdout);
    }
    return 0;
}
