#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/http/ProxyTimeouts.h"
#include "transport/http/ProxyTunnelClient.h"

namespace Transport {

// Tunnel through an HTTP proxy with the CONNECT method, with Basic proxy authentication when a
// user name is set. Every step has a time limit (ProxyTimeouts) and the proxy's reply head is
// capped at kMaxReplyHead bytes.
class HTTPProxyClient : public ProxyTunnelClient {
public:
    static constexpr size_t kMaxReplyHead = 16 * 1024;

    // ioc must outlive the client; the client runs it on the calling thread within its calls.
    explicit HTTPProxyClient(boost::asio::io_context& ioc, const ProxyTimeouts& timeouts = {});

    // The CONNECT request head for host:port, with a Proxy-Authorization field when user is set.
    static std::string BuildConnectRequest(std::string_view host, uint16_t port,
                                           std::string_view user, std::string_view password);

    // The status code of a reply head's status line: the number after the first word, 0 when
    // there is none.
    static int ParseStatusCode(std::string_view head);
};

}  // namespace Transport
