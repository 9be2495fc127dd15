#pragma once

#include <cstdint>
#include <string>

namespace Transport {

// Proxy settings of an outbound HTTP client. The default record has the proxy disabled.
struct ProxyConfig {
    int32_t type = 0;      // 1 = HTTP CONNECT proxy, 2 = SOCKS5 proxy, anything else = none
    std::string host;      // proxy host name or address
    uint16_t port = 0;     // proxy TCP port
    std::string user;      // empty: no authentication offered
    std::string password;  // goes with user; never logged
    bool enabled = false;  // whether requests go through the proxy at all

    bool operator==(const ProxyConfig&) const = default;
};

}  // namespace Transport
