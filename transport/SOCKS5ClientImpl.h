#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/ProxyTimeouts.h"

namespace spdlog {
class logger;
}

namespace Transport {

// State and handshake steps of SOCKS5Client. Each step logs its own failure cause.
class SOCKS5ClientImpl {
public:
    SOCKS5ClientImpl(boost::asio::io_context& ioc, const ProxyTimeouts& timeouts);
    ~SOCKS5ClientImpl();

    void Connect(std::string_view host, uint16_t port, std::string_view user,
                 std::string_view password);
    bool SendGreeting();
    bool HandleAuthentication();
    bool SendConnectRequest(std::string_view host, uint16_t port);
    void Disconnect();

    // Reads exactly buffer.size() bytes, or fails once limit passes (closing the socket) or
    // Disconnect has stopped the client.
    template <class Buffer>
    bool ReadWithTimeout(Buffer& buffer, std::chrono::milliseconds limit);

    boost::asio::ip::tcp::socket& Socket() { return socket_; }
    bool IsConnected() const { return connected_.load() && socket_.is_open(); }
    bool IsFlagConnected() const { return connected_.load(); }

private:
    bool Write(const std::vector<uint8_t>& bytes, boost::system::error_code& ec);

    boost::asio::io_context& ioc_;
    boost::asio::ip::tcp::socket socket_;
    std::string host_;
    uint16_t port_ = 0;
    std::string user_;
    std::string password_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stop_{false};
    uint8_t method_ = 0;  // selected by the proxy in the greeting
    ProxyTimeouts timeouts_;
    std::shared_ptr<spdlog::logger> systemLog_;
    std::shared_ptr<spdlog::logger> errorLog_;
};

}  // namespace Transport
