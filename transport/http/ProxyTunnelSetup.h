#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/http/HTTPExchange.h"
#include "transport/http/ProxyClient.h"

namespace Transport {

// The tunnel set-up both proxied transports share: connect to the proxy, then ask it for the
// tunnel to host:port (to the address checked by the options' address rule, when there is one).
// The exchange then runs over the tunnel as over a direct connection. The tunnels are synchronous, so each outcome is final when the call
// returns and nothing needs to be waited for.
class ProxyTunnelSetup {
public:
    // True when the tunnel to host is open. Failures are logged with className and reported
    // through the exchange's callback; proxyFailure is the text for an unreachable proxy.
    static bool Open(ProxyClient& proxy, const ProxyConfig& settings, HTTPExchange& exchange,
                     const std::string& host, const std::string& port,
                     std::string_view defaultPort, std::string_view proxyFailure);

    // The decimal port text as a TCP port; nothing when it is not one (above 65535).
    static std::optional<uint16_t> ParsePort(std::string_view text);
};

}  // namespace Transport
