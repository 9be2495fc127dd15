#include "rtc/bridge/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace RTC {

namespace {
constexpr size_t kReceiveBuffer = 65536;

in_addr ResolveIpv4(const std::string& host) {
    in_addr addr{};
    if (inet_pton(AF_INET, host.c_str(), &addr) == 1) return addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
        throw std::runtime_error("cannot resolve translator host " + host);
    }
    addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return addr;
}
}  // namespace

LoopbackSocket::LoopbackSocket(ReceiveCallback callback) : callback_(std::move(callback)) {}

LoopbackSocket::~LoopbackSocket() { Stop(); }

void LoopbackSocket::Start(const std::string& host, uint16_t port) {
    if (running_.load()) return;
    const in_addr target = ResolveIpv4(host.empty() ? "127.0.0.1" : host);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr = target;
    remote.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("loopback socket: ") + std::strerror(err));
    }
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    port_.store(ntohs(local.sin_port));
    fd_.store(fd);
    running_.store(true);
    thread_ = std::thread([this] { run(); });
}

void LoopbackSocket::Stop() {
    if (!running_.exchange(false)) return;
    const int fd = fd_.load();
    // Wakes the blocked receive; the descriptor is closed only after the thread has left it.
    ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    fd_.store(-1);
    ::close(fd);
}

bool LoopbackSocket::Send(const uint8_t* data, size_t size) {
    const int fd = fd_.load(std::memory_order_relaxed);
    if (fd < 0) return false;
    return ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

void LoopbackSocket::run() {
    alignas(16) uint8_t buffer[kReceiveBuffer];
    const int fd = fd_.load();
    while (running_.load(std::memory_order_relaxed)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            callback_(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno != EINTR && errno != ECONNREFUSED && errno != EAGAIN) {
            break;
        }
        // 0: shut down by Stop, or an empty datagram; the loop condition tells them apart.
    }
}

}  // namespace RTC
