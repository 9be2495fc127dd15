/*
 * Splits an endpoint URL into its parts and decides whether the server may send to it. parse_url
 * only cuts the text and takes any scheme; IsAcceptableEndpoint builds on it and applies the
 * strict rules. Both work on the text alone, resolve no name and keep no state.
 */
#include "processor/notify/PushEndpoint.h"

#include <string>

#include "transport/http/AddressPolicy.h"

namespace Processor {

bool parse_url(std::string_view url, ParsedUrl& out) {
    if (url.empty()) return false;
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    // Filled locally first, so out stays untouched on failure.
    ParsedUrl parts;
    parts.scheme = std::string(url.substr(0, sep));
    const std::string_view rest = url.substr(sep + 3);
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    parts.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        parts.host = std::string(authority.substr(0, colon));
        parts.port = std::string(authority.substr(colon + 1));
    } else {
        parts.host = std::string(authority);
        parts.port = parts.scheme == "https" ? "443" : "80";
    }
    parts.origin = parts.scheme + "://" + parts.host;
    if (parts.host.empty()) return false;
    out = std::move(parts);
    return true;
}

bool IsAcceptableEndpoint(std::string_view url) {
    ParsedUrl parts;
    if (!parse_url(url, parts) || parts.scheme != "https") return false;
    // The length and digit tests come first so that std::stoi sees at most 99999 and can't throw.
    if (parts.port.empty() || parts.port.size() > 5 ||
        parts.port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(parts.port) == 0 || std::stoi(parts.port) > 65535)
        return false;
    // A host name: letters, digits, '-' and '.', with at least one letter, so that neither an
    // address literal (dotted, bracketed, numeric or hexadecimal) nor user information gets
    // through.
    bool letter = false;
    for (const char c : parts.host) {
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alpha && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
        letter = letter || alpha;
    }
    Transport::IpAddress literal;
    // 253 is the longest host name DNS allows.
    return letter && !Transport::ParseIpLiteral(parts.host, literal) && parts.host.size() <= 253;
}

}  // namespace Processor
