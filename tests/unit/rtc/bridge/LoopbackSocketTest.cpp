// The bridge's socket towards a translator: bound to 127.0.0.1, connected to the translator's
// port, deaf to every other source, and stopped promptly.
#include "rtc/bridge/LoopbackSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Udp {
    Udp() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Udp() { close(fd); }
    void SendTo(uint16_t to, uint8_t tag) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        sendto(fd, &tag, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    int fd = -1;
    uint16_t port = 0;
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

}  // namespace
