#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "integration/WebhookTarget.h"

namespace Integration {

// One queued webhook as the dispatcher hands it to a sender: the row of the queue and the
// partner's subscription as it stands at the moment of the attempt.
struct Delivery {
    std::string id;  // "wh_" and 32 lower-case hex digits; the same on every attempt
    int64_t client_id = 0;
    std::string event_type;
    std::string payload;   // the envelope, sent byte for byte
    int32_t attempts = 0;  // counting this one
    std::string url;
    std::string secret;
};

// The outcome of one attempt: the HTTP status (0 when no response was read) and, unless the
// status is 2xx, what went wrong.
struct DeliveryResult {
    int32_t status = 0;
    std::string error;
};

// How an attempt is made. The defaults are the production rules; tests narrow the time limit
// or open the address filter's test switch.
struct DeliveryOptions {
    Transport::AddressPolicy policy;
    // Each network phase (connect, handshake, write, read with the closing shutdown).
    std::chrono::milliseconds phaseLimit{std::chrono::seconds(10)};
};

// Lower-case hex, two digits per byte.
std::string Hex(std::string_view bytes);

// The value of the signature header: "sha256=" and the hex HMAC-SHA256 under `secret` of the
// timestamp, ".", and the body; empty when the MAC cannot be made (the delivery is then not
// sent).
std::string WebhookSignature(std::string_view secret, std::string_view timestamp,
                             std::string_view body);

// One signed HTTPS POST of the delivery's payload to its URL, made by Transport::SendOutbound
// under options.policy (the whole attempt refused when any resolved address is blocked, only
// the checked addresses connected to, the connected peer checked once more), verifying the
// certificate against the system trust store with TLS 1.2 at least, and never following a
// redirect. Blocks the calling thread for the whole attempt (resolution and each phase bounded
// by options.phaseLimit); never throws; logs nothing.
DeliveryResult PostJson(const Delivery& delivery, const DeliveryOptions& options);

}  // namespace Integration
