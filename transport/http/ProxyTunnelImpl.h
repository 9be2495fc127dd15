#pragma once

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "transport/http/IProxyClient.h"
#include "transport/http/ProxyConfig.h"
#include "transport/http/ProxyTimeouts.h"

namespace spdlog {
class logger;
}

namespace Transport {

// State and steps that HTTPProxyClient and SOCKS5Client share: the TCP connection to the proxy
// and the blocking steps on it, each within its limit from ProxyTimeouts; when a limit passes,
// the socket is closed. Log lines start with the client's name ("<name>: ...").
class ProxyTunnelImpl {
public:
    virtual ~ProxyTunnelImpl();
    ProxyTunnelImpl(const ProxyTunnelImpl&) = delete;
    ProxyTunnelImpl& operator=(const ProxyTunnelImpl&) = delete;

    // Keeps the settings for the handshake, then resolves and connects within timeouts.connect.
    // Failure shows in IsConnected and is logged.
    void Connect(const ProxyConfig& settings);

    // As IProxyClient::ConnectToTarget: without a proxy connection made by Connect, 408 "Not
    // connected to proxy"; otherwise the tunnel's own handshake answers.
    void ConnectToTarget(std::string_view host, uint16_t port,
                         const IProxyClient::ResultCallback& callback);

    // Closes the proxy connection; harmless when already closed.
    virtual void Disconnect();

    boost::asio::ip::tcp::socket& Socket() { return socket_; }
    bool IsConnected() const { return connected_.load() && socket_.is_open(); }

protected:
    // name starts every log line; resolveFailure is the text logged when the proxy's host name
    // does not resolve.
    ProxyTunnelImpl(std::string name, std::string resolveFailure, boost::asio::io_context& ioc,
                    const ProxyTimeouts& timeouts);

    // The tunnel request on the connected proxy connection; calls callback exactly once.
    virtual void RequestTunnel(std::string_view host, uint16_t port,
                               const IProxyClient::ResultCallback& callback) = 0;

    // Writes all of bytes within timeouts.write.
    boost::system::error_code Write(boost::asio::const_buffer bytes);
    // Reads exactly bytes.size() bytes within limit; timed_out when it passes.
    boost::system::error_code Read(boost::asio::mutable_buffer bytes,
                                   std::chrono::milliseconds limit);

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

private:
    const std::string name_;
    const std::string resolveFailure_;
};

}  // namespace Transport
