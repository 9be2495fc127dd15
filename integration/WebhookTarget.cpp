/*
 * Decides whether a URL may be used as a webhook target, and splits it into the parts needed to
 * send to it. WebhookTargetRefusal first has ParseWebhookUrl check the form and refuse local
 * names, then tests a host written as an IP address against the address policy. Nothing is
 * resolved here, so an ordinary host name passes without any look at its addresses. An empty
 * string means accepted throughout.
 */
#include "integration/WebhookTarget.h"

#include <cctype>

#include "common/Config.h"
#include "common/Settings.h"

namespace Integration {
namespace {

// In bytes; the refusal text in ParseWebhookUrl repeats the number.
constexpr size_t kMaxUrlLength = 2048;
constexpr std::string_view kScheme = "https://";

std::string Lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Names that resolve to this host or the local link by convention.
bool IsLocalName(std::string_view host) {
    // Compared without case or one trailing dot, so "LocalHost." is caught as "localhost".
    std::string name = Lower(host);
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name == "localhost" || EndsWith(name, ".localhost")) return true;
    return name.size() > 6 && EndsWith(name, ".local");
}

// Host and port of the authority; the refusal text on failure.
bool SplitAuthority(std::string_view authority, WebhookUrl& out, std::string& error) {
    // front() needs a non-empty authority, which ParseWebhookUrl ensures. "[::1]:8443" gives host
    // "::1" and port "8443"; "[]" and "[::1]:" are refused.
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
    // Without a colon out.port keeps the caller's default. "host:" yields an empty port, which the
    // caller refuses.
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
    // A refusal further down can leave out partly filled; its content counts only when true is
    // returned.
    out = WebhookUrl{};
    if (url.size() < kScheme.size() || url.size() > kMaxUrlLength ||
        url.substr(0, kScheme.size()) != kScheme) {
        error = "webhook URL must use https:// and be no longer than 2048 characters";
        return false;
    }
    // Spaces and line breaks would break up the request line or headers the URL ends up in.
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
    // Set before the split, which overwrites it only when the URL names a port.
    out.port = "443";
    if (!SplitAuthority(authority, out, error)) return false;
    if (out.host.empty() || out.port.empty() ||
        out.port.find_first_not_of("0123456789") != std::string::npos) {
        error = "webhook URL host or port is invalid";
        return false;
    }
    // Leading zeros may make the text long; the value is what counts.
    const size_t digits = out.port.find_first_not_of('0');
    // "000443" counts as 443, while "0" or "000" leaves nothing and is refused.
    const std::string_view value = digits == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(out.port).substr(digits);
    // At most five digits reach stoul, so it cannot overflow; 65535 passes, 65536 does not.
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

std::string WebhookTargetRefusal(std::string_view url, const Transport::AddressPolicy& policy) {
    WebhookUrl parsed;
    std::string error;
    if (!ParseWebhookUrl(url, parsed, error)) return error;
    Transport::IpAddress ip;
    // ParseIpLiteral is false for a host name, so the policy is applied only to literal addresses.
    if (Transport::ParseIpLiteral(parsed.host, ip) && Transport::IsBlockedAddress(ip, policy)) {
        return std::string(kPrivateTargetRefused);
    }
    return "";
}

std::string WebhookTargetRefusal(std::string_view url) {
    return WebhookTargetRefusal(url, ConfiguredTargetPolicy());
}

Transport::AddressPolicy ConfiguredTargetPolicy() {
    // Exactly 1 switches it on: without a configuration store a flag reads as -1, and this
    // switch must then stay off.
    const auto& s = Common::Settings::kWebhookAllowTestNetworks;
    // One setting drives both fields of the policy; 0, -1 or 2 leaves both off.
    const bool tests = Common::GetEnvConfigInt(s.env, s.section, s.key, 0) == 1;
    return Transport::AddressPolicy{tests, tests};
}

}  // namespace Integration
