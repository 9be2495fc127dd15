#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace Transport {

// The SOCKS5 messages the client writes (RFC 1928, user name/password per RFC 1929) and the
// checks of the proxy's replies. Pure functions of their input; no sockets.
class SOCKS5Protocol {
public:
    static constexpr uint8_t kVersion = 0x05;
    static constexpr uint8_t kMethodNone = 0x00;
    static constexpr uint8_t kMethodUserPassword = 0x02;
    static constexpr uint8_t kMethodNoAcceptable = 0xFF;
    static constexpr uint8_t kAuthVersion = 0x01;
    static constexpr uint8_t kAddressIPv4 = 0x01;
    static constexpr uint8_t kAddressName = 0x03;
    static constexpr uint8_t kAddressIPv6 = 0x04;
    static constexpr size_t kMaxField = 255;  // one length byte

    enum class MethodCheck { Ok, BadVersion, NoAcceptable, Unexpected };
    enum class AuthCheck { Ok, BadVersion, Refused };
    enum class ReplyCheck { Ok, BadVersion, BadReserved, Refused, BadAddressType };

    // 05 01 00 without a user name, 05 02 00 02 with one.
    static std::vector<uint8_t> Greeting(bool withUser);
    static MethodCheck CheckMethodSelection(const std::array<uint8_t, 2>& reply, bool withUser);

    // 01, user length, user, password length, password. Nothing when either is over 255 bytes.
    static std::optional<std::vector<uint8_t>> AuthRequest(std::string_view user,
                                                           std::string_view password);
    static AuthCheck CheckAuthReply(const std::array<uint8_t, 2>& reply);

    // 05 01 00, the address (IPv6 text, zone dropped -> 04; four-part dotted IPv4 -> 01;
    // otherwise the text as a name -> 03), the port high byte first. Nothing when the name is
    // empty or over 255 bytes.
    static std::optional<std::vector<uint8_t>> ConnectRequest(std::string_view host,
                                                              uint16_t port);

    // Version, reply code, reserved (tested before the code), address type.
    static ReplyCheck CheckConnectReply(const std::array<uint8_t, 4>& header);

    // Bytes of the bound address for types 01 and 04; 0 for a name (a length byte follows).
    static size_t AddressLength(uint8_t addressType);
};

}  // namespace Transport
