#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "transport/IProxyClient.h"
#include "transport/ProxyTimeouts.h"

namespace spdlog {
class logger;
}

namespace Transport {

// State and steps of HTTPProxyClient.
class HTTPProxyClientImpl {
public:
    HTTPProxyClientImpl(boost::asio::io_context& ioc, const ProxyTimeouts& timeouts);
    ~HTTPProxyClientImpl();

    void Connect(std::string_view host, uint16_t port, std::string_view user,
                 std::string_view password);
    void ConnectToTarget(std::string_view host, uint16_t port,
                         const IProxyClient::ResultCallback& callback);
    void Disconnect();

    boost::asio::ip::tcp::socket& Socket() { return socket_; }
    bool IsConnected() const { return connected_.load() && socket_.is_open(); }

private:
    // Reads the reply head up to and including CR LF CR LF without reading past it, so the
    // target's first bytes stay on the socket. Empty result and ec set on failure.
    std::string ReadReplyHead(boost::system::error_code& ec);

    boost::asio::io_context& ioc_;
    boost::asio::ip::tcp::socket socket_;
    std::string host_;
    uint16_t port_ = 0;
    std::string user_;
    std::string password_;
    std::atomic<bool> connected_{false};
    ProxyTimeouts timeouts_;
    std::shared_ptr<spdlog::logger> systemLog_;
    std::shared_ptr<spdlog::logger> errorLog_;
};

}  // namespace Transport
