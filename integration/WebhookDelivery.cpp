// One webhook attempt: a fresh resolution, TLS connection and request for every attempt
// (Transport::SendOutbound), each network phase under its own time limit, and the outbound
// address policy applied to exactly the addresses that are connected to.
#include "integration/WebhookDelivery.h"

#include <ctime>

#include "common/Crypto.h"
#include "common/Hex.h"
#include "transport/http/OutboundRequest.h"

namespace Integration {

namespace {

using Failure = Transport::OutboundResponse::Failure;

constexpr const char* kUserAgent = "Meridvolta-Webhook/1.0";
constexpr size_t kHeaderLimit = 8192;
constexpr uint64_t kBodyLimit = 65536;
// Up to kBodyLimit bytes of an answer are accepted, but only this much of a failed one is kept as
// the error text.
constexpr size_t kErrorBodyShown = 512;

// Takes the timestamp and signature ready-made, because the header must carry the very timestamp
// that was signed. The payload goes out byte for byte as signed; reformatting it here would break
// the partner's check.
Transport::OutboundRequest BuildRequest(const Delivery& delivery, const WebhookUrl& url,
                                        const std::string& timestamp, const std::string& signature,
                                        const DeliveryOptions& options) {
    Transport::OutboundRequest request;
    request.host = url.host;
    request.port = url.port;
    request.method = "POST";
    request.target = url.target;
    request.fields = {{"Host", url.authority},
                      {"User-Agent", kUserAgent},
                      {"Content-Type", "application/json"},
                      {"Accept", "application/json"},
                      {"Connection", "close"},
                      {"X-Meridvolta-Event", delivery.event_type},
                      {"X-Meridvolta-Delivery", delivery.id},
                      {"X-Meridvolta-Timestamp", timestamp},
                      {"X-Meridvolta-Signature", signature}};
    request.body = delivery.payload;
    request.policy = options.policy;
    // phaseLimit bounds a phase, not the attempt: at 10 seconds each, the five phases can add up
    // to 50.
    request.limits.resolve = request.limits.connect = request.limits.handshake =
        request.limits.write = request.limits.read = options.phaseLimit;
    request.limits.headerBytes = kHeaderLimit;
    request.limits.bodyBytes = kBodyLimit;
    return request;
}

// The outcome as the queue records it: the status, and unless it is 2xx what went wrong (for a
// non-2xx answer its body's start, else its reason phrase).
DeliveryResult Outcome(const Transport::OutboundResponse& answer) {
    DeliveryResult result;
    switch (answer.failure) {
        case Failure::kNone:
            result.status = static_cast<int32_t>(answer.status);
            // Redirects count as failures too: 204 leaves the error empty, while 302 or 503
            // records the body's start, or the reason phrase when there is no body. With both
            // empty the error is empty as well, so success has to be read from the status.
            if (result.status < 200 || result.status > 299) {
                result.error =
                    answer.body.empty() ? answer.reason : answer.body.substr(0, kErrorBodyShown);
            }
            return result;
        case Failure::kTrustStore:
            result.error = "cannot load trusted CA paths: " + answer.error;
            return result;
        case Failure::kResolve:
            result.error = "DNS resolve failed: " + answer.error;
            return result;
        case Failure::kRefused:
            // A fixed text without the transport's detail, unlike the neighbouring cases.
            result.error = std::string(kResolvedToPrivate);
            return result;
        case Failure::kConnect:
            result.error = "connect failed: " + answer.error;
            return result;
        case Failure::kHandshake:
            result.error = "TLS handshake failed: " + answer.error;
            return result;
        case Failure::kWrite:
        case Failure::kRequest:
            result.error = "HTTP write failed: " + answer.error;
            return result;
        case Failure::kRead:
        case Failure::kNoAnswer:
        case Failure::kTooLarge:
            result.error = "HTTP read failed: " + answer.error;
            return result;
        case Failure::kTlsSetup:
        case Failure::kInternal:
            // Passed on without a prefix, as these failures belong to no network phase.
            result.error = answer.error;
            return result;
    }
    return result;
}

}  // namespace

std::string Hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and index before the table.
        // As unsigned, 0xe5 gives 14 and 5, so "e5".
        const auto b = static_cast<unsigned char>(c);
        out.push_back(Common::kHexLower[b >> 4]);
        out.push_back(Common::kHexLower[b & 0x0f]);
    }
    return out;
}

// The MAC covers the timestamp, a dot and the body: "1700000000" and "{}" are signed as
// "1700000000.{}". The timestamp is therefore protected along with the body, and since PostJson
// passes digits only, the first dot marks where it ends. The result is "sha256=" and 64 hex
// digits.
std::string WebhookSignature(std::string_view secret, std::string_view timestamp,
                             std::string_view body) {
    std::string signed_;
    signed_.reserve(timestamp.size() + 1 + body.size());
    signed_.append(timestamp).append(".").append(body);
    const std::string mac = Common::HmacSha256(secret, signed_);
    // A failed MAC gives an empty text rather than a bare "sha256=", which is what PostJson tests
    // before sending.
    return mac.empty() ? std::string() : "sha256=" + Hex(mac);
}

// Makes one attempt and reports it through the result; retrying is left to the caller. The URL is
// parsed and the signature made before the network is touched, so a failure in either costs no
// connection. Calling again for the same delivery keeps its id but takes a new timestamp and so a
// new signature, which lets a partner recognise a repeat by the id.
DeliveryResult PostJson(const Delivery& delivery, const DeliveryOptions& options) {
    DeliveryResult result;
    WebhookUrl url;
    // The parser writes its reason straight into result.error, so the early return already carries
    // it.
    if (!ParseWebhookUrl(delivery.url, url, result.error)) return result;
    // An unsigned delivery is never sent: the partner could not tell it from a forgery.
    const std::string timestamp = std::to_string(std::time(nullptr));
    // Uses the same timestamp text that goes into the header. Reading the clock again for the
    // header could give the next second, and the signature would no longer match.
    const std::string signature = WebhookSignature(delivery.secret, timestamp, delivery.payload);
    if (signature.empty()) return DeliveryResult{0, "cannot sign the delivery"};
    return Outcome(
        Transport::SendOutbound(BuildRequest(delivery, url, timestamp, signature, options)));
}

}  // namespace Integration
