#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "transport/Address.h"

// A plain UDP socket bound to a free loopback port: an independent peer for the sockets under
// test. Receives wait at most two seconds, so a lost datagram fails the test instead of hanging.
// An IPv4 peer may bind another address of 127.0.0.0/8 (`host`), to stand for a second machine.
class LoopbackPeer {
public:
    explicit LoopbackPeer(bool v6 = false, const char* host = "127.0.0.1") : v6_(v6) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, host, &a.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        }
        timeval tv{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_storage bound{};
        socklen_t len = sizeof(bound);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
        address_ = Transport::Address(&bound);
    }
    ~LoopbackPeer() { ::close(fd_); }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    const Transport::Address& address() const { return address_; }
    uint16_t port() const { return address_.getPort(); }

    // Sends to the loopback address of this peer's family at `port`.
    void SendTo(uint16_t port, const std::vector<uint8_t>& data) const {
        const Transport::Address to(v6_ ? "::1" : "127.0.0.1", port);
        if (v6_) {
            ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to.ipv6),
                     sizeof(to.ipv6));
        } else {
            ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to.ipv4),
                     sizeof(to.ipv4));
        }
    }

    // The next datagram, or nothing after the timeout.
    std::optional<std::vector<uint8_t>> Receive(Transport::Address* from = nullptr) const {
        std::vector<uint8_t> buffer(65536);
        sockaddr_storage sender{};
        socklen_t len = sizeof(sender);
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&sender), &len);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<size_t>(n));
        if (from != nullptr) *from = Transport::Address(&sender);
        return buffer;
    }

    // Whether a datagram is already waiting (no wait).
    bool HasPending() const {
        uint8_t byte;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
    }

private:
    bool v6_;
    int fd_ = -1;
    Transport::Address address_;
};
