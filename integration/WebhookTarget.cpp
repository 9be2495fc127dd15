#include "integration/WebhookTarget.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/Config.h"
#include "common/Settings.h"

namespace Integration {
namespace {

constexpr size_t kMaxUrlLength = 2048;
constexpr std::string_view kScheme = "https://";

// One prefix of an address family: the first `bits` bits of `bytes`.
struct Prefix {
    std::array<uint8_t, 16> bytes;
    int bits;
};

bool Matches(const std::array<uint8_t, 16>& address, const Prefix& prefix) {
    const int whole = prefix.bits / 8;
    if (std::memcmp(address.data(), prefix.bytes.data(), whole) != 0) return false;
    const int rest = prefix.bits % 8;
    if (rest == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (address[whole] & mask) == (prefix.bytes[whole] & mask);
}

template <size_t N>
bool MatchesAny(const std::array<uint8_t, 16>& address, const Prefix (&table)[N]) {
    return std::any_of(std::begin(table), std::end(table),
                       [&](const Prefix& p) { return Matches(address, p); });
}

// IPv4 ranges that are not ordinary public unicast (the special-purpose registry and the
// reserved space); the bytes are those of the IPv4 address.
constexpr Prefix kBlockedV4[] = {
    {{0}, 8},              // "this network", 0.0.0.0 included
    {{10}, 8},             // private
    {{100, 64}, 10},       // shared address space (carrier-grade NAT)
    {{127}, 8},            // loopback
    {{169, 254}, 16},      // link-local
    {{172, 16}, 12},       // private
    {{192, 0, 0}, 24},     // protocol assignments (NAT64 discovery among them)
    {{192, 0, 2}, 24},     // documentation
    {{192, 31, 196}, 24},  // AS112
    {{192, 52, 193}, 24},  // AMT
    {{192, 88, 99}, 24},   // 6to4 relay anycast
    {{192, 168}, 16},      // private
    {{192, 175, 48}, 24},  // direct delegation AS112
    {{198, 18}, 15},       // benchmarking
    {{198, 51, 100}, 24},  // documentation
    {{203, 0, 113}, 24},   // documentation
    {{224}, 4},            // multicast
    {{240}, 4},            // reserved, 255.255.255.255 included
};
// What the test switch lets through: loopback and the documentation networks.
constexpr Prefix kTestV4[] = {
    {{127}, 8}, {{192, 0, 2}, 24}, {{198, 51, 100}, 24}, {{203, 0, 113}, 24}};

// IPv6 inside the global unicast space 2000::/3 that is still special-purpose.
constexpr Prefix kBlockedGlobalV6[] = {
    {{0x20, 0x01, 0x00, 0x00}, 23},  // protocol assignments (Teredo, benchmarking, ORCHID...)
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
    {{0x3f, 0xff, 0x00}, 20},        // documentation
};
constexpr Prefix kGlobalUnicastV6 = {{0x20}, 3};
constexpr Prefix kMappedV6 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};
constexpr Prefix kCompatibleV6 = {{0}, 96};
constexpr Prefix kNat64V6 = {{0x00, 0x64, 0xff, 0x9b}, 96};
constexpr Prefix k6to4V6 = {{0x20, 0x02}, 16};
constexpr Prefix kDocumentationV6 = {{0x20, 0x01, 0x0d, 0xb8}, 32};
constexpr std::array<uint8_t, 16> kLoopbackV6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool IsBlockedV4(const uint8_t* v4, const TargetPolicy& policy) {
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), v4, 4);
    if (policy.allowTestNetworks && MatchesAny(bytes, kTestV4)) return false;
    return MatchesAny(bytes, kBlockedV4);
}

bool IsBlockedV6(const std::array<uint8_t, 16>& a, const TargetPolicy& policy) {
    // Forms that carry an IPv4 address reach that address (or one chosen by a translator
    // for it): they are judged by it.
    if (Matches(a, kMappedV6) || Matches(a, kNat64V6)) return IsBlockedV4(&a[12], policy);
    if (Matches(a, k6to4V6)) return IsBlockedV4(&a[2], policy);
    if (a == kLoopbackV6) return !policy.allowTestNetworks;
    // Compatible addresses (::a.b.c.d) are deprecated and :: is the unspecified address.
    if (Matches(a, kCompatibleV6)) return true;
    if (policy.allowTestNetworks && Matches(a, kDocumentationV6)) return false;
    // Outside 2000::/3 everything is special: unique-local, link- and site-local, multicast,
    // discard-only, local-use NAT64, SRv6 and the unassigned rest.
    if (!Matches(a, kGlobalUnicastV6)) return true;
    return MatchesAny(a, kBlockedGlobalV6);
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Names that resolve to this host or the local link by convention.
bool IsLocalName(std::string_view host) {
    std::string name = Lower(host);
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name == "localhost" || EndsWith(name, ".localhost")) return true;
    return name.size() > 6 && EndsWith(name, ".local");
}

// Host and port of the authority; the refusal text on failure.
bool SplitAuthority(std::string_view authority, WebhookUrl& out, std::string& error) {
    if (authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1) {
            error = "webhook URL has an invalid IPv6 host";
            return false;
        }
        out.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.size() < 2 || after.front() != ':') {
                error = "webhook URL port is invalid";
                return false;
            }
            out.port = std::string(after.substr(1));
        }
        return true;
    }
    const size_t colon = authority.find(':');
    if (colon == std::string_view::npos) {
        out.host = std::string(authority);
        return true;
    }
    if (authority.find(':', colon + 1) != std::string_view::npos) {
        error = "IPv6 webhook hosts must use brackets";
        return false;
    }
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
    return true;
}

}  // namespace

bool ParseWebhookUrl(std::string_view url, WebhookUrl& out, std::string& error) {
    out = WebhookUrl{};
    if (url.size() < kScheme.size() || url.size() > kMaxUrlLength ||
        url.substr(0, kScheme.size()) != kScheme) {
        error = "webhook URL must use https:// and be no longer than 2048 characters";
        return false;
    }
    if (url.find_first_of(std::string_view("\t\n\r #", 5)) != std::string_view::npos) {
        error = "webhook URL contains forbidden characters";
        return false;
    }
    const std::string_view rest = url.substr(kScheme.size());
    const size_t delimiter = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, delimiter);
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        error = "webhook URL authority is invalid";
        return false;
    }
    out.authority = std::string(authority);
    if (delimiter == std::string_view::npos) {
        out.target = "/";
    } else {
        out.target = std::string(rest.substr(delimiter));
        if (out.target.front() == '?') out.target.insert(0, "/");
    }
    out.port = "443";
    if (!SplitAuthority(authority, out, error)) return false;
    if (out.host.empty() || out.port.empty() ||
        out.port.find_first_not_of("0123456789") != std::string::npos) {
        error = "webhook URL host or port is invalid";
        return false;
    }
    // Leading zeros may make the text long; the value is what counts.
    const size_t digits = out.port.find_first_not_of('0');
    const std::string_view value = digits == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(out.port).substr(digits);
    if (value.empty() || value.size() > 5 || std::stoul(std::string(value)) > 65535) {
        error = "webhook URL port is outside the valid range";
        return false;
    }
    if (IsLocalName(out.host)) {
        error = "local webhook hosts are not allowed";
        return false;
    }
    return true;
}

bool ParseIpLiteral(std::string_view host, IpAddress& out) {
    out = IpAddress{};
    const std::string text(host);
    // A zone ("fe80::1%eth0") names the interface, not the address.
    const std::string v6 = text.substr(0, text.find('%'));
    in6_addr a6{};
    if (inet_pton(AF_INET6, v6.c_str(), &a6) == 1) {
        out.v6 = true;
        std::memcpy(out.bytes.data(), &a6, 16);
        return true;
    }
    // inet_aton reads what the resolver reads as a numeric host: dotted quads and the shorter,
    // octal and hexadecimal forms.
    in_addr a4{};
    if (text.find('%') == std::string::npos && inet_aton(text.c_str(), &a4) != 0) {
        std::memcpy(out.bytes.data(), &a4, 4);
        return true;
    }
    return false;
}

bool IsBlockedAddress(const IpAddress& address, const TargetPolicy& policy) {
    return address.v6 ? IsBlockedV6(address.bytes, policy)
                      : IsBlockedV4(address.bytes.data(), policy);
}

bool IsBlockedAddress(const sockaddr* address, const TargetPolicy& policy) {
    if (address == nullptr) return true;
    IpAddress ip;
    if (address->sa_family == AF_INET) {
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    } else if (address->sa_family == AF_INET6) {
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr,
                    16);
    } else {
        return true;
    }
    return IsBlockedAddress(ip, policy);
}

std::string WebhookTargetRefusal(std::string_view url, const TargetPolicy& policy) {
    WebhookUrl parsed;
    std::string error;
    if (!ParseWebhookUrl(url, parsed, error)) return error;
    IpAddress ip;
    if (ParseIpLiteral(parsed.host, ip) && IsBlockedAddress(ip, policy)) {
        return std::string(kPrivateTargetRefused);
    }
    return "";
}

std::string WebhookTargetRefusal(std::string_view url) {
    return WebhookTargetRefusal(url, ConfiguredTargetPolicy());
}

TargetPolicy ConfiguredTargetPolicy() {
    // Exactly 1 switches it on: without a configuration store a flag reads as -1, and this
    // switch must then stay off.
    const auto& s = Common::Settings::kWebhookAllowTestNetworks;
    return TargetPolicy{Common::GetEnvConfigInt(s.env, s.section, s.key, 0) == 1};
}

}  // namespace Integration
