#include "processor/notify/PushEndpoint.h"

#include <boost/asio/ip/address.hpp>
#include <string>

namespace Processor {

bool parse_url(std::string_view url, ParsedUrl& out) {
    if (url.empty()) return false;
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return false;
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
    if (parts.port.empty() || parts.port.size() > 5 ||
        parts.port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(parts.port) == 0 || std::stoi(parts.port) > 65535)
        return false;
    // A host name: letters, digits, '-' and '.', with at least one letter, so that neither an
    // address literal (dotted, bracketed or numeric) nor user information gets through.
    bool letter = false;
    for (const char c : parts.host) {
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alpha && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
        letter = letter || alpha;
    }
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(parts.host, ec);
    return letter && ec && parts.host.size() <= 253;
}

namespace {

bool IsDeliverableV4(const boost::asio::ip::address_v4& a, bool allowLoopback) {
    const uint32_t v = a.to_uint();
    auto in = [v](uint32_t net, int bits) {
        const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
        return (v & mask) == net;
    };
    if (in(0x7F000000, 8)) return allowLoopback;
    return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
             in(0xA9FE0000, 16) || in(0x64400000, 10) || in(0xE0000000, 4) || in(0xF0000000, 4));
}

}  // namespace

bool IsDeliverableAddress(const boost::asio::ip::address& address, bool allowLoopback) {
    if (address.is_v4()) return IsDeliverableV4(address.to_v4(), allowLoopback);
    const boost::asio::ip::address_v6 a = address.to_v6();
    if (a.is_v4_mapped()) {
        return IsDeliverableV4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a),
                               allowLoopback);
    }
    if (a.is_loopback()) return allowLoopback;
    const auto b = a.to_bytes();
    const bool uniqueLocal = (b[0] & 0xFE) == 0xFC;
    return !(a.is_unspecified() || a.is_link_local() || a.is_site_local() || a.is_multicast() ||
             a.is_v4_compatible() || uniqueLocal);
}

}  // namespace Processor
