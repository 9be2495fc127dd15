#pragma once

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "transport/http/ProxyTimeouts.h"
#include "transport/http/ProxyTunnelImpl.h"

namespace Transport {

// State and handshake steps of SOCKS5Client. Each step logs its own failure cause.
class SOCKS5ClientImpl : public ProxyTunnelImpl {
public:
    SOCKS5ClientImpl(boost::asio::io_context& ioc, const ProxyTimeouts& timeouts);

    // Also stops every later handshake read: Disconnect is final.
    void Disconnect() override;

private:
    // Greeting, authentication when the proxy asks for it, then the CONNECT request.
    void RequestTunnel(std::string_view host, uint16_t port,
                       const IProxyClient::ResultCallback& callback) override;
    bool SendGreeting();
    bool HandleAuthentication();
    bool SendConnectRequest(std::string_view host, uint16_t port);

    // Reads exactly buffer.size() bytes, or fails once limit passes (closing the socket) or
    // after Disconnect. Failures are logged.
    bool ReadWithTimeout(boost::asio::mutable_buffer buffer, std::chrono::milliseconds limit);
    // Writes bytes within the write limit; logs "<what>: <error>" on failure.
    bool WriteStep(boost::asio::const_buffer bytes, std::string_view what);

    std::atomic<bool> stop_{false};
    uint8_t method_ = 0;  // selected by the proxy in the greeting
};

}  // namespace Transport
