/*
 * Opens a tunnel through a proxy and turns each failure into a report on the exchange. Open
 * settles the port and the target address first, then connects to the proxy, then asks for the
 * tunnel, so bad input or a refused target costs no proxy connection. It returns true only if the
 * tunnel's callback gave code 200.
 */
#include "transport/http/ProxyTunnelSetup.h"

#include <spdlog/spdlog.h>

#include "common/Logger.h"

namespace Transport {

std::optional<uint16_t> ProxyTunnelSetup::ParsePort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so value is at most 65535 before the next one and 65535 * 10 +
        // 9 = 655359 cannot overflow. "65536" goes from 6553 to 65536 and is rejected; "0080"
        // gives 80, and "0" passes as 0.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

bool ProxyTunnelSetup::Open(ProxyClient& proxy, const ProxyConfig& settings,
                            HTTPExchange& exchange, const std::string& host,
                            const std::string& port, std::string_view defaultPort,
                            std::string_view proxyFailure) {
    const std::string& name = exchange.ClassName();
    auto errorLog = Common::GetLogger(Common::kErrorLogger);
    const auto targetPort = ParsePort(port.empty() ? defaultPort : std::string_view(port));
    if (!targetPort) {
        exchange.Fail(name, "invalid port", -1, "Invalid port: " + port);
        return false;
    }
    // Under an address rule the proxy is asked for the checked address, not the name, and a
    // refused one is not even brought to the proxy's notice.
    std::string target;
    if (!exchange.TunnelTarget(host, std::to_string(*targetPort), target)) return false;
    proxy.Connect(settings);
    // Connect returns nothing, so this is where its failure shows. A proxy type without a tunnel
    // ends here as well.
    if (!proxy.IsConnected()) {
        errorLog->error("{} :: {}", name, proxyFailure);
        exchange.Report(-1, proxyFailure);
        return false;
    }
    // The callback writes this through a reference, so it must run before ConnectToTarget returns.
    // If it is not called, the result stays false.
    bool connected = false;
    proxy.ConnectToTarget(target, *targetPort, [&](int code, std::string_view message) {
        if (code == 200) {
            Common::GetLogger(Common::kSystemLogger)
                ->trace("{} :: Connected to target via proxy", name);
            connected = true;
            return;
        }
        errorLog->error("{} :: Proxy connect to target failed: {}, code: {}", name, message,
                        code);
        exchange.Report(code, message);
    });
    return connected;
}

}  // namespace Transport
