#pragma once

#include <string>
#include <string_view>

#include "transport/http/AddressPolicy.h"

// Where a partner's webhook may go. Partners choose the URL, so the server must never be made
// to post into its own host, its network or any range that is not an ordinary public unicast
// address: the outbound address policy (transport/http/AddressPolicy.h) decides. It is applied
// twice: when a subscription is saved (to an address literal of the URL) and on every delivery,
// to each address the host name resolves to and to the peer connected
// (Transport::SendOutbound).
namespace Integration {

// A webhook URL split into what the request needs.
struct WebhookUrl {
    std::string host;       // name or IP literal as written; an IPv6 literal without brackets
    std::string port;       // decimal digits; "443" when the URL names none
    std::string target;     // path and query, always beginning with "/"
    std::string authority;  // as written between "https://" and the path; the Host header
};

// Splits and checks the URL; false with the refusal text in `error` when it is not acceptable.
bool ParseWebhookUrl(std::string_view url, WebhookUrl& out, std::string& error);

// The refusal text for a webhook URL a partner wants to subscribe, or "" when it is allowed.
// A host name is accepted here; each delivery checks what it resolves to.
std::string WebhookTargetRefusal(std::string_view url, const Transport::AddressPolicy& policy);
// The same under the server's settings (the test switch read from its setting).
std::string WebhookTargetRefusal(std::string_view url);

// The policy the settings give: production, or with the test switch (a setting documented as
// for tests only) loopback and the documentation networks that a test's own network namespace
// uses.
Transport::AddressPolicy ConfiguredTargetPolicy();

// Refusal texts that callers and tests name.
inline constexpr std::string_view kPrivateTargetRefused =
    "private or local webhook addresses are not allowed";
inline constexpr std::string_view kResolvedToPrivate =
    "webhook URL resolved to a private or local address";

}  // namespace Integration
