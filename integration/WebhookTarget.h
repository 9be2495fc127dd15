#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct sockaddr;

// Where a partner's webhook may go. Partners choose the URL, so the server must never be made
// to post into its own host, its network or any range that is not an ordinary public unicast
// address. The rule is applied twice: when a subscription is saved (to the URL as written) and
// on every delivery, to each address the host name resolves to, right before connecting to that
// very address (no second resolution that a rebinding name server could answer differently).
namespace Integration {

// A webhook URL split into what the request needs.
struct WebhookUrl {
    std::string host;       // name or IP literal as written; an IPv6 literal without brackets
    std::string port;       // decimal digits; "443" when the URL names none
    std::string target;     // path and query, always beginning with "/"
    std::string authority;  // as written between "https://" and the path; the Host header
};

// An IPv4 (4 bytes used) or IPv6 address in network byte order.
struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
};

// Off in production. The test switch (a setting documented as for tests only) lets a receiver
// sit on loopback or on the documentation networks that a test's own network namespace uses;
// every other special-purpose range stays refused.
struct TargetPolicy {
    bool allowTestNetworks = false;
};

// Splits and checks the URL; false with the refusal text in `error` when it is not acceptable.
bool ParseWebhookUrl(std::string_view url, WebhookUrl& out, std::string& error);

// Reads an IP literal: IPv6 (with an optional zone after "%"), dotted-quad IPv4, or the
// shorthand numeric forms the system resolver would also read as IPv4 ("2130706433",
// "0x7f.1"). False when the host is a name.
bool ParseIpLiteral(std::string_view host, IpAddress& out);

// True when a webhook must not be sent to the address: loopback, unspecified, private,
// shared (CGNAT), link-local, multicast, documentation, benchmarking, reserved and protocol
// ranges, and any IPv6 address whose embedded IPv4 address (mapped, compatible, NAT64 or 6to4)
// is blocked.
bool IsBlockedAddress(const IpAddress& address, const TargetPolicy& policy);
// The same for a resolved or connected socket address; an unknown family is blocked.
bool IsBlockedAddress(const sockaddr* address, const TargetPolicy& policy);

// The refusal text for a webhook URL a partner wants to subscribe, or "" when it is allowed.
// A host name is accepted here; each delivery checks what it resolves to.
std::string WebhookTargetRefusal(std::string_view url, const TargetPolicy& policy);
// The same under the server's settings (the test switch read from its setting).
std::string WebhookTargetRefusal(std::string_view url);

// The policy the settings give.
TargetPolicy ConfiguredTargetPolicy();

// Refusal texts that callers and tests name.
inline constexpr std::string_view kPrivateTargetRefused =
    "private or local webhook addresses are not allowed";
inline constexpr std::string_view kResolvedToPrivate =
    "webhook URL resolved to a private or local address";

}  // namespace Integration
