#pragma once

// Proxy settings and tunnel requests as the proxy client tests build and make them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "transport/http/IProxyClient.h"
#include "transport/http/ProxyConfig.h"

namespace TestPeers {

// ProxyConfig::type values.
constexpr int32_t kHTTPProxy = 1;
constexpr int32_t kSOCKS5Proxy = 2;

// Enabled settings for a proxy of type on 127.0.0.1:port.
inline Transport::ProxyConfig ProxyAt(int32_t type, uint16_t port, std::string user = "",
                                      std::string password = "") {
    Transport::ProxyConfig c;
    c.type = type;
    c.host = "127.0.0.1";
    c.port = port;
    c.user = std::move(user);
    c.password = std::move(password);
    c.enabled = true;
    return c;
}

// What ConnectToTarget reported, and how often it called back.
struct TunnelResult {
    int calls = 0;
    int code = -1;
    std::string message;
};

inline TunnelResult ConnectTo(Transport::IProxyClient& client, std::string_view host,
                              uint16_t port) {
    TunnelResult r;
    client.ConnectToTarget(host, port, [&](int code, std::string_view message) {
        ++r.calls;
        r.code = code;
        r.message = message;
    });
    return r;
}

}  // namespace TestPeers
