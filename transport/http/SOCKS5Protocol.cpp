/*
 * Builds the client's SOCKS5 messages and classifies the proxy's replies, working on byte buffers
 * alone. A builder returns nothing when a field does not fit its one-byte length, so a cut-off
 * length cannot reach the wire. The reply checks test the version byte first, since the other
 * bytes mean nothing if the peer speaks another protocol.
 */
#include "transport/http/SOCKS5Protocol.h"

#include <arpa/inet.h>

#include <string>

namespace Transport {

std::vector<uint8_t> SOCKS5Protocol::Greeting(bool withUser) {
    if (withUser) return {kVersion, 0x02, kMethodNone, kMethodUserPassword};
    return {kVersion, 0x01, kMethodNone};
}

SOCKS5Protocol::MethodCheck SOCKS5Protocol::CheckMethodSelection(
    const std::array<uint8_t, 2>& reply, bool withUser) {
    if (reply[0] != kVersion) return MethodCheck::BadVersion;
    if (reply[1] == kMethodNoAcceptable) return MethodCheck::NoAcceptable;
    // Accepted with or without a user name, because both greetings offer it.
    if (reply[1] == kMethodNone) return MethodCheck::Ok;
    if (withUser && reply[1] == kMethodUserPassword) return MethodCheck::Ok;
    return MethodCheck::Unexpected;
}

std::optional<std::vector<uint8_t>> SOCKS5Protocol::AuthRequest(std::string_view user,
                                                                std::string_view password) {
    // Must come before the casts below: a length of 256 would turn into 0.
    if (user.size() > kMaxField || password.size() > kMaxField) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(3 + user.size() + password.size());
    out.push_back(kAuthVersion);
    out.push_back(static_cast<uint8_t>(user.size()));
    out.insert(out.end(), user.begin(), user.end());
    out.push_back(static_cast<uint8_t>(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    return out;
}

SOCKS5Protocol::AuthCheck SOCKS5Protocol::CheckAuthReply(const std::array<uint8_t, 2>& reply) {
    if (reply[0] != kAuthVersion) return AuthCheck::BadVersion;
    if (reply[1] != 0x00) return AuthCheck::Refused;
    return AuthCheck::Ok;
}

std::optional<std::vector<uint8_t>> SOCKS5Protocol::ConnectRequest(std::string_view host,
                                                                   uint16_t port) {
    std::vector<uint8_t> out{kVersion, 0x01, 0x00};
    const std::string text(host);
    const auto zone = text.find('%');
    const std::string address = text.substr(0, zone);
    // Whatever follows '%' is dropped, as the 16 address bytes have no place for a zone:
    // "fe80::1%eth0" is sent as fe80::1. With an empty zone, as in "fe80::1%", the text is not
    // taken as an address and goes out as a name.
    const bool zoneOk = zone == std::string::npos || zone + 1 < text.size();
    unsigned char bytes[16];
    if (zoneOk && inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
        out.push_back(kAddressIPv6);
        out.insert(out.end(), bytes, bytes + 16);
    } else if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {  // exactly four decimal parts
        out.push_back(kAddressIPv4);
        out.insert(out.end(), bytes, bytes + 4);
    } else {
        // Tested in this branch only, since an address literal goes out as fixed bytes without a
        // length byte.
        if (host.empty() || host.size() > kMaxField) return std::nullopt;
        out.push_back(kAddressName);
        out.push_back(static_cast<uint8_t>(host.size()));
        out.insert(out.end(), host.begin(), host.end());
    }
    // Port 443 is 0x01BB and goes out as 01 BB.
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port & 0xFF));
    return out;
}

SOCKS5Protocol::ReplyCheck SOCKS5Protocol::CheckConnectReply(
    const std::array<uint8_t, 4>& header) {
    if (header[0] != kVersion) return ReplyCheck::BadVersion;
    if (header[2] != 0x00) return ReplyCheck::BadReserved;
    if (header[1] != 0x00) return ReplyCheck::Refused;
    // The address type is judged last, so a refusal is reported as one whatever type comes with
    // it.
    if (header[3] != kAddressIPv4 && header[3] != kAddressName && header[3] != kAddressIPv6)
        return ReplyCheck::BadAddressType;
    return ReplyCheck::Ok;
}

size_t SOCKS5Protocol::AddressLength(uint8_t addressType) {
    switch (addressType) {
        case kAddressIPv4: return 4;
        case kAddressIPv6: return 16;
        default: return 0;
    }
}

}  // namespace Transport
