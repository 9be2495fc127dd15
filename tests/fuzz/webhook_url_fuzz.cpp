// Webhook URLs as partners write them: splitting, and the address rule over literal hosts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "integration/WebhookTarget.h"
#include "transport/http/AddressPolicy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    Integration::WebhookUrl url;
    std::string error;
    const bool ok = Integration::ParseWebhookUrl(in, url, error);
    if (!ok && error.empty()) std::abort();
    const Transport::AddressPolicy policy;
    const std::string refusal = Integration::WebhookTargetRefusal(in, policy);
    if (!ok) {
        if (refusal != error) std::abort();
        return 0;
    }
    if (url.target.empty() || url.target[0] != '/' || url.host.empty() || url.port.empty()) {
        std::abort();
    }
    // Put together again from its pieces, the URL splits the same way.
    Integration::WebhookUrl again;
    if (!Integration::ParseWebhookUrl("https://" + url.authority + url.target, again, error) ||
        again.host != url.host || again.port != url.port || again.target != url.target ||
        again.authority != url.authority) {
        std::abort();
    }
    // A literal host that is blocked is never accepted.
    Transport::IpAddress ip;
    if (Transport::ParseIpLiteral(url.host, ip) && Transport::IsBlockedAddress(ip, policy) &&
        refusal.empty()) {
        std::abort();
    }
    return 0;
}
