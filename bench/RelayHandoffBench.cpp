// The relay's hand-off to the media bridge: one author stream of 1200-byte packets into a
// translator with N bridge loopback sockets as its receivers (N = 1, 4, 16). Measured twice in
// the same run:
//   direct:    the sockets are listed in-process, so the translator hands each copy to the
//              socket's callback on its own thread;
//   reference: the same sockets unlisted, so every copy crosses the kernel once more and is
//              read back by the bridge's receive threads, as before the hand-off existed.
// The callback copies the packet, as the bridge does before rewriting it. Printed per mode: the
// copies delivered per second and the process CPU time (all threads but the author's sender) per
// delivered copy, with the ratio direct / reference. A load program, not a timed test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "rtc/bridge/LoopbackSocket.h"
#include "translator/PeerAddress.h"
#include "translator/Proof.h"
#include "translator/Translator.h"
#include "transport/Address.h"
#include "transport/LocalEndpoint.h"
#include "tests/support/RtpPacket.h"
#include "transport/LocalEndpoints.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kAuthor = 0x0A0A0001;
constexpr size_t kPayload = 1200;
constexpr uint64_t kInFlight = 256;  // author packets sent but not yet delivered everywhere
constexpr uint32_t kStallSpins = 20000;
constexpr auto kWarmup = std::chrono::milliseconds(200);
constexpr auto kWindow = std::chrono::milliseconds(1000);
constexpr int kWindows = 3;

int64_t ProcessCpuNs() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (int64_t{u.ru_utime.tv_sec} + u.ru_stime.tv_sec) * 1000000000 +
           (int64_t{u.ru_utime.tv_usec} + u.ru_stime.tv_usec) * 1000;
}

int64_t ThreadCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct Figure {
    double copiesPerSecond = 0;
    double cpuNsPerCopy = 0;
};

Figure Measure(size_t viewers, bool direct) {
    Translator::Translator relay;
    if (!relay.Start(0, false)) return {};
    const uint16_t port = relay.GetPort();
    const Translator::Proof local{Translator::ParseHost("127.0.0.1"), ""};
    relay.AddTranslation(kAuthor, local);

    std::atomic<uint64_t> delivered{0};
    std::vector<std::unique_ptr<RTC::LoopbackSocket>> sockets;
    for (size_t i = 0; i < viewers; ++i) {
        const uint32_t ssrc = 0x0B0B0000 + static_cast<uint32_t>(i);
        relay.AddReceiver(kAuthor, ssrc, local);
        sockets.push_back(std::make_unique<RTC::LoopbackSocket>(
            [&delivered](const uint8_t* data, size_t size) {
                uint8_t copy[2048];
                if (size <= sizeof copy) std::memcpy(copy, data, size);
                asm volatile("" : : "r"(copy) : "memory");
                delivered.fetch_add(1, std::memory_order_relaxed);
            }));
        sockets.back()->Start("127.0.0.1", port);
        if (!direct) {
            const Transport::Address at("127.0.0.1", sockets.back()->GetBindedPort());
            if (auto endpoint = Transport::LocalEndpoints::Find(at, port))
                Transport::LocalEndpoints::Unregister(*endpoint);
        }
        const auto proof = mvtest::RtpPacket(111, ssrc, 0, 0);
        sockets.back()->Send(proof.data(), proof.size());
    }

    // The author: a plain socket flooding the translator, never more than kInFlight ahead.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> senderCpuNs{0};
    std::thread sender([&] {
        auto packet = mvtest::RtpPacket(111, kAuthor, 0, kPayload);
        uint64_t sent = 0;
        uint32_t stalled = 0;
        const auto deadline = Clock::now() + kWarmup + kWindows * kWindow + std::chrono::seconds(2);
        while (!stop.load(std::memory_order_relaxed) && Clock::now() < deadline) {
            if (sent * viewers > delivered.load(std::memory_order_relaxed) + kInFlight * viewers) {
                std::this_thread::yield();
                // Copies lost on the way (a full receive buffer) are written off, not waited for.
                if (++stalled == kStallSpins) {
                    sent = delivered.load() / viewers;
                    stalled = 0;
                }
                senderCpuNs.store(ThreadCpuNs(), std::memory_order_relaxed);
                continue;
            }
            stalled = 0;
            packet[2] = static_cast<uint8_t>(sent >> 8);
            packet[3] = static_cast<uint8_t>(sent);
            ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
            ++sent;
            senderCpuNs.store(ThreadCpuNs(), std::memory_order_relaxed);
        }
    });

    std::this_thread::sleep_for(kWarmup);  // a load program: the window is wall-clock time
    Figure best;
    for (int w = 0; w < kWindows; ++w) {
        const uint64_t d0 = delivered.load();
        const int64_t p0 = ProcessCpuNs(), s0 = senderCpuNs.load();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(kWindow);
        const uint64_t d1 = delivered.load();
        const int64_t p1 = ProcessCpuNs(), s1 = senderCpuNs.load();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (d1 == d0) continue;
        Figure f;
        f.copiesPerSecond = static_cast<double>(d1 - d0) / seconds;
        f.cpuNsPerCopy = static_cast<double>((p1 - p0) - (s1 - s0)) / static_cast<double>(d1 - d0);
        if (best.cpuNsPerCopy == 0 || f.cpuNsPerCopy < best.cpuNsPerCopy) best = f;
    }
    stop = true;
    sender.join();
    ::close(fd);
    for (auto& s : sockets) s->Stop();
    relay.Stop();
    return best;
}

}  // namespace

int main() {
    std::printf("%-8s %16s %16s %16s %16s %8s\n", "viewers", "direct copies/s", "direct ns/copy",
                "ref copies/s", "ref ns/copy", "ratio");
    for (size_t viewers : {size_t{1}, size_t{4}, size_t{16}}) {
        const Figure direct = Measure(viewers, true);
        const Figure reference = Measure(viewers, false);
        std::printf("%-8zu %16.0f %16.0f %16.0f %16.0f %8.2f\n", viewers, direct.copiesPerSecond,
                    direct.cpuNsPerCopy, reference.copiesPerSecond, reference.cpuNsPerCopy,
                    reference.cpuNsPerCopy > 0 ? direct.cpuNsPerCopy / reference.cpuNsPerCopy : 0.0);
    }
    return 0;
}
