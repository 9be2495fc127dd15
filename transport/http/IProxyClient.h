#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

#include "transport/http/ProxyConfig.h"

namespace Transport {

// A TCP connection to a proxy that, once set up, the proxy relays to a target host and port.
// Synchronous: every operation runs to completion on the calling thread. One thread at a time.
class IProxyClient {
public:
    // (code, message): 200 and an empty text when the tunnel is open; 407 credentials refused;
    // 408 no usable proxy connection or a SOCKS5 step failed; 400 the HTTP CONNECT exchange
    // failed; any other code is the status an HTTP proxy answered. The message view is valid
    // only during the call.
    using ResultCallback = std::function<void(int, std::string_view)>;

    virtual ~IProxyClient() = default;

    // Opens the TCP connection to settings.host:settings.port and keeps user and password for
    // the handshake. Failure does not propagate: it shows in IsConnected and is logged.
    virtual void Connect(const ProxyConfig& settings) = 0;

    // Asks the proxy for the tunnel to host:port. Calls callback exactly once, before it
    // returns. callback must not be empty.
    virtual void ConnectToTarget(std::string_view host, uint16_t port, ResultCallback callback) = 0;

    // The tunnel's socket, owned by the tunnel; after code 200 the caller speaks the target's
    // protocol on it.
    virtual boost::asio::ip::tcp::socket& GetSocket() = 0;

    // A proxy connection made by Connect is up and its socket is open.
    virtual bool IsConnected() const = 0;

    // Closes the proxy connection; harmless when already closed.
    virtual void Disconnect() = 0;
};

}  // namespace Transport
