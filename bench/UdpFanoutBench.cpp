// Relay fan-out on loopback: one RTP socket receives a stream of 1200-byte packets and forwards
// each to N receivers with SendRawBatch (the relay's forwarding path). In the same run a bare
// sendmmsg loop with the same packet size and fan-out and no relay logic measures what this
// machine can send at all, once with one call per fan-out and once with full calls of 64. Both are counted where they arrive: at the N receiving sockets.
// Prints both rates, their ratio, and the CPU time per forwarded datagram of the forwarding
// thread. A load program, not a timed test: `make bench` runs it.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "transport/Address.h"
#include "transport/RTPSocket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPacketSize = 1200;
constexpr int kWindows = 5;
constexpr auto kWarmup = std::chrono::milliseconds(150);
constexpr auto kWindow = std::chrono::milliseconds(500);
constexpr int kReceiverBuffer = 8 << 20;
constexpr uint64_t kInFlight = 384;  // source packets not yet taken by the relay

int64_t ThreadCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// N loopback sockets, drained by a few threads with recvmmsg into small buffers (the datagram
// is dequeued, its bytes mostly discarded), so that draining is never the limit being measured.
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
        for (size_t t = 0; t < threads; ++t) {
            const int ep = ::epoll_create1(EPOLL_CLOEXEC);
            for (size_t i = t; i < n; i += threads) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.fd = fds_[i];
                ::epoll_ctl(ep, EPOLL_CTL_ADD, fds_[i], &ev);
            }
            epolls_.push_back(ep);
            threads_.emplace_back([this, ep] { Drain(ep); });
        }
    }
    ~Receivers() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        for (int fd : epolls_) ::close(fd);
        for (int fd : fds_) ::close(fd);
    }
    const std::vector<Transport::Address>& addresses() const { return addresses_; }
    uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }

private:
    void Drain(int ep) {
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
                    if (got > 0) delivered_.fetch_add(got, std::memory_order_relaxed);
                } while (got == static_cast<int>(kBatch));
            }
        }
    }

    std::vector<int> fds_;
    std::vector<int> epolls_;
    std::vector<Transport::Address> addresses_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> delivered_{0};
};

struct Figure {
    double perSecond = 0;       // datagrams delivered to the receivers per second
    double cpuNsPerPacket = 0;  // forwarding thread CPU per datagram sent
};

// Samples of the forwarding thread: how many datagrams it has sent and its CPU time then.
struct Progress {
    std::atomic<uint64_t> sent{0};
    std::atomic<int64_t> cpuNs{0};
    void Sample(uint64_t total) {
        cpuNs.store(ThreadCpuNs(), std::memory_order_relaxed);
        sent.store(total, std::memory_order_release);
    }
};

Figure MeasureWindow(const Receivers& receivers, const Progress& progress) {
    std::this_thread::sleep_for(kWarmup);  // a load program: the window is wall-clock time
    const uint64_t d0 = receivers.delivered();
    const uint64_t s0 = progress.sent.load(std::memory_order_acquire);
    const int64_t c0 = progress.cpuNs.load(std::memory_order_relaxed);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const uint64_t d1 = receivers.delivered();
    const uint64_t s1 = progress.sent.load(std::memory_order_acquire);
    const int64_t c1 = progress.cpuNs.load(std::memory_order_relaxed);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    Figure f;
    f.perSecond = static_cast<double>(d1 - d0) / seconds;
    if (s1 > s0) f.cpuNsPerPacket = static_cast<double>(c1 - c0) / static_cast<double>(s1 - s0);
    return f;
}

// The relay: a source floods the RTP socket, whose raw callback forwards each packet.
Figure MeasureRelay(const Receivers& receivers) {
    const auto& targets = receivers.addresses();
    const uint32_t n = static_cast<uint32_t>(targets.size());
    Progress progress;
    uint64_t forwarded = 0;  // only on the relay's receive thread
    std::atomic<uint64_t> received{0};
    Transport::RTPSocket relay;
    relay.SetRawReceiver(
        [&](const uint8_t* data, uint16_t length, const Transport::Address&) {
            received.fetch_add(1, std::memory_order_relaxed);
            forwarded += relay.SendRawBatch(data, length, targets.data(), n);
            if ((forwarded & 1023) < n) progress.Sample(forwarded);
        },
        [](const uint8_t*, uint16_t, const Transport::Address&) {});
    relay.Start(Transport::Address::IPv4, 0);

    std::atomic<bool> stop{false};
    std::thread source([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const Transport::Address to("127.0.0.1", relay.GetBindedPort());
        std::vector<uint8_t> packet(kPacketSize, 0);
        packet[0] = 0x80;
        packet[1] = 96;
        iovec iov{packet.data(), packet.size()};
        mmsghdr msgs[64];
        for (auto& m : msgs) {
            m = {};
            m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to.ipv4);
            m.msg_hdr.msg_namelen = sizeof(to.ipv4);
            m.msg_hdr.msg_iov = &iov;
            m.msg_hdr.msg_iovlen = 1;
        }
        // Keeps the relay's queue full but within its receive buffer: packets dropped at the
        // relay's door would only measure contention on that queue.
        uint64_t sent = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            if (sent - received.load(std::memory_order_relaxed) > kInFlight) {
                std::this_thread::yield();
                continue;
            }
            const int rc = ::sendmmsg(fd, msgs, 64, 0);
            if (rc > 0) sent += static_cast<uint64_t>(rc);
        }
        ::close(fd);
    });
    const Figure f = MeasureWindow(receivers, progress);
    stop = true;
    source.join();
    relay.Stop();
    return f;
}

// The raw limit: one thread sends the same packet to the same N addresses with sendmmsg, one
// call per fan-out (`perCall` = N) or, for the second reference, full calls of 64 messages
// cycling through the N addresses (the relay too sends a whole receive burst in one call).
Figure MeasureRaw(const Receivers& receivers, size_t perCall) {
    const auto& targets = receivers.addresses();
    Progress progress;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int size = 1 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        std::vector<uint8_t> packet(kPacketSize, 0);
        iovec iov{packet.data(), packet.size()};
        std::vector<mmsghdr> msgs(perCall);
        for (size_t i = 0; i < perCall; ++i) {
            const Transport::Address& target = targets[i % targets.size()];
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&target.ipv4);
            msgs[i].msg_hdr.msg_namelen = sizeof(target.ipv4);
            msgs[i].msg_hdr.msg_iov = &iov;
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        uint64_t sent = 0;
        uint64_t calls = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const int rc = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), 0);
            if (rc > 0) sent += static_cast<uint64_t>(rc);
            if ((++calls & 255) == 0) progress.Sample(sent);
        }
        ::close(fd);
    });
    const Figure f = MeasureWindow(receivers, progress);
    stop = true;
    sender.join();
    return f;
}

}  // namespace

int main() {
    std::printf("UDP fan-out on loopback, %zu-byte packets, best of %d windows of %lld ms\n",
                kPacketSize, kWindows, static_cast<long long>(kWindow.count()));
    std::printf("raw: one sendmmsg per fan-out of N; raw64: sendmmsg calls of 64 messages\n");
    std::printf("%4s %14s %14s %7s %14s %7s %12s %12s %12s\n", "N", "relay dgram/s", "raw dgram/s",
                "ratio", "raw64 dgram/s", "ratio", "relay ns/dg", "raw ns/dg", "raw64 ns/dg");
    auto ratio = [](const Figure& a, const Figure& b) {
        return b.perSecond > 0 ? 100.0 * a.perSecond / b.perSecond : 0.0;
    };
    for (size_t n : {1, 4, 16, 64}) {
        Receivers receivers(n);
        Figure relay, raw, raw64;
        for (int w = 0; w < kWindows; ++w) {
            const Figure r = MeasureRelay(receivers);
            if (r.perSecond > relay.perSecond) relay = r;
            const Figure b = MeasureRaw(receivers, n);
            if (b.perSecond > raw.perSecond) raw = b;
            const Figure f = MeasureRaw(receivers, 64);
            if (f.perSecond > raw64.perSecond) raw64 = f;
        }
        std::printf("%4zu %14.0f %14.0f %6.1f%% %14.0f %6.1f%% %12.0f %12.0f %12.0f\n", n,
                    relay.perSecond, raw.perSecond, ratio(relay, raw), raw64.perSecond,
                    ratio(relay, raw64), relay.cpuNsPerPacket, raw.cpuNsPerPacket,
                    raw64.cpuNsPerPacket);
        std::fflush(stdout);
    }
    return 0;
}
