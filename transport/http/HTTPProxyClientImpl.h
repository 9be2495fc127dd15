#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/http/ProxyTimeouts.h"
#include "transport/http/ProxyTunnelImpl.h"

namespace Transport {

// State and steps of HTTPProxyClient.
class HTTPProxyClientImpl : public ProxyTunnelImpl {
public:
    HTTPProxyClientImpl(boost::asio::io_context& ioc, const ProxyTimeouts& timeouts);

private:
    // The CONNECT request and the proxy's reply head.
    void RequestTunnel(std::string_view host, uint16_t port,
                       const IProxyClient::ResultCallback& callback) override;
    // Reads the reply head up to and including CR LF CR LF without reading past it, so the
    // target's first bytes stay on the socket. Empty result and ec set on failure.
    std::string ReadReplyHead(boost::system::error_code& ec);
};

}  // namespace Transport
