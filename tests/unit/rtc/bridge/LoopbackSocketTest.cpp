// The bridge's socket towards a translator: bound to 127.0.0.1, connected to the translator's
// port, deaf to every other source, and stopped promptly.
#include "rtc/bridge/LoopbackSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <set>
#include <thread>
#include <mutex>
#include <vector>

#include "transport/Address.h"
#include "transport/LocalEndpoint.h"
#include "transport/LocalEndpoints.h"
#include "tests/support/Eventually.h"
#include "tests/support/HeldCallback.h"
#include "tests/support/LoopbackUdp.h"

namespace {

using namespace std::chrono_literals;

struct Udp : mvtest::LoopbackUdp {
    void SendTo(uint16_t to, uint8_t tag) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        sendto(fd, &tag, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
};

TEST(LoopbackSocketTest, HearsOnlyItsTranslator) {
    Udp translator, stranger;
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint8_t> got;
    RTC::LoopbackSocket socket([&](const uint8_t* d, size_t n) {
        std::lock_guard lock(m);
        got.insert(got.end(), d, d + n);
        cv.notify_all();
    });
    socket.Start("localhost", translator.port);
    ASSERT_NE(socket.GetBindedPort(), 0);

    // What it sends comes from 127.0.0.1 and its own port.
    const uint8_t hello = 7;
    ASSERT_TRUE(socket.Send(&hello, 1));
    sockaddr_in from{};
    socklen_t len = sizeof from;
    uint8_t b = 0;
    ASSERT_EQ(recvfrom(translator.fd, &b, 1, 0, reinterpret_cast<sockaddr*>(&from), &len), 1);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(from.sin_port), socket.GetBindedPort());

    stranger.SendTo(socket.GetBindedPort(), 1);  // dropped by the kernel
    translator.SendTo(socket.GetBindedPort(), 2);
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 2s, [&] { return !got.empty(); }));
    EXPECT_EQ(got, std::vector<uint8_t>{2});
    lock.unlock();

    const uint16_t port = socket.GetBindedPort();
    socket.Stop();
    Udp reuse;  // the port is free again once stopped
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
}

TEST(LoopbackSocketTest, UnresolvableHostThrows) {
    RTC::LoopbackSocket socket([](const uint8_t*, size_t) {});
    EXPECT_THROW(socket.Start("no-such-host.invalid", 9), std::runtime_error);
}

size_t ThreadCount() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A packet fanned out to many peers wakes the few shared receive threads, not one thread per
// socket: many sockets add no threads, and their datagrams arrive on at most two threads.
TEST(LoopbackSocketTest, ManySocketsShareTheReceiveThreads) {
    constexpr int kSockets = 24;
    Udp translator;
    std::mutex m;
    std::condition_variable cv;
    std::set<std::thread::id> threads;
    int received = 0;
    std::vector<std::unique_ptr<RTC::LoopbackSocket>> sockets;
    // The shared threads exist once the first socket has started.
    sockets.push_back(std::make_unique<RTC::LoopbackSocket>([](const uint8_t*, size_t) {}));
    sockets.back()->Start("127.0.0.1", translator.port);
    const size_t before = ThreadCount();
    for (int i = 0; i < kSockets; ++i) {
        sockets.push_back(std::make_unique<RTC::LoopbackSocket>([&](const uint8_t*, size_t) {
            std::lock_guard lock(m);
            threads.insert(std::this_thread::get_id());
            ++received;
            cv.notify_all();
        }));
        sockets.back()->Start("127.0.0.1", translator.port);
    }
    EXPECT_EQ(ThreadCount(), before) << "sockets started threads of their own";
    for (int round = 0; round < 3; ++round)
        for (size_t i = 1; i < sockets.size(); ++i)
            translator.SendTo(sockets[i]->GetBindedPort(), static_cast<uint8_t>(round));
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return received == 3 * kSockets; })) << received;
    EXPECT_LE(threads.size(), 2u);
    lock.unlock();
    for (auto& s : sockets) s->Stop();
}

// Stop waits out a callback in progress, and no datagram reaches the callback afterwards.
TEST(LoopbackSocketTest, StopWaitsForTheCallbackAndEndsDelivery) {
    Udp translator;
    std::atomic<bool> inCallback{false}, finished{false};
    std::atomic<int> calls{0};
    RTC::LoopbackSocket socket([&](const uint8_t*, size_t) {
        ++calls;
        inCallback = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
    });
    socket.Start("127.0.0.1", translator.port);
    const uint16_t port = socket.GetBindedPort();
    translator.SendTo(port, 1);
    ASSERT_TRUE(mvtest::Eventually([&] { return inCallback.load(); }, 5s, 1ms));
    socket.Stop();
    EXPECT_TRUE(finished.load()) << "Stop returned while the callback was running";
    const int after = calls.load();
    translator.SendTo(port, 2);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), after);
}

// While started the socket is listed for its translator, so that a translator of this process
// can hand it datagrams directly; Stop waits for such a delivery as for the receive thread's,
// and unlists it.
TEST(LoopbackSocketTest, IsListedForItsTranslatorAndStopWaitsForADirectDelivery) {
    Udp translator, stranger;
    mvtest::HeldCallback held;
    RTC::LoopbackSocket socket([&](const uint8_t*, size_t) { held.Enter(); });
    socket.Start("127.0.0.1", translator.port);
    const Transport::Address at("127.0.0.1", socket.GetBindedPort());
    EXPECT_EQ(Transport::LocalEndpoints::Find(at, stranger.port), nullptr);
    const auto endpoint = Transport::LocalEndpoints::Find(at, translator.port);
    ASSERT_NE(endpoint, nullptr);

    const uint8_t packet[] = {1};
    held.ExpectStopWaits([&] { EXPECT_TRUE(endpoint->Deliver(packet, 1)); },
                         [&] { socket.Stop(); }, "Stop (a direct delivery running)");
    EXPECT_EQ(Transport::LocalEndpoints::Find(at, translator.port), nullptr);
    EXPECT_FALSE(endpoint->Deliver(packet, 1));
    EXPECT_EQ(held.calls(), 1);
}

// A send racing Stop never reaches whatever socket takes the closed descriptor's number next:
// here a bystander connected elsewhere is opened right after each Stop, as another peer's
// socket or a client's connection would be, while a sender keeps sending on the stopped socket.
TEST(LoopbackSocketTest, SendRacingStopNeverReachesTheDescriptorsNextOwner) {
    Udp translator, bystanderPeer;
    timeval quick{0, 1000};
    setsockopt(bystanderPeer.fd, SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof quick);
    RTC::LoopbackSocket socket([](const uint8_t*, size_t) {});
    std::atomic<bool> done{false};
    std::atomic<uint64_t> sent{0};
    std::thread sender([&] {
        const uint8_t packet[] = {0xAA};
        while (!done.load(std::memory_order_relaxed)) {
            if (socket.Send(packet, sizeof packet)) sent.fetch_add(1, std::memory_order_relaxed);
        }
    });
    const sockaddr_in elsewhere = bystanderPeer.address();
    int bystander = -1;
    for (int round = 0; round < 2000; ++round) {
        if (bystander >= 0) close(bystander);
        socket.Start("127.0.0.1", translator.port);
        const uint64_t before = sent.load();
        while (sent.load() == before) std::this_thread::yield();
        socket.Stop();
        bystander = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        connect(bystander, reinterpret_cast<const sockaddr*>(&elsewhere), sizeof elsewhere);
    }
    done = true;
    sender.join();
    if (bystander >= 0) close(bystander);
    uint8_t byte = 0;
    EXPECT_LT(recv(bystanderPeer.fd, &byte, 1, 0), 0)
        << "a datagram sent on a stopped socket reached the next owner of its descriptor";
    EXPECT_FALSE(socket.Send(&byte, 1)) << "a stopped socket still sends";
}

}  // namespace
