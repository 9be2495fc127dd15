/*
 * Checks SOCKS5Protocol on plain bytes, without a socket. The builders for authentication and
 * connect requests return nothing when a field cannot be encoded, while the check functions take
 * fixed-size replies and sort each into one enum value. Tables pin the exact bytes and, for
 * replies with more than one fault, which fault is reported.
 */
#include "transport/http/SOCKS5Protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Transport::SOCKS5Protocol;
using Bytes = std::vector<uint8_t>;

TEST(SOCKS5ProtocolTest, RequestsAreByteExact) {
    EXPECT_EQ(SOCKS5Protocol::Greeting(false), (Bytes{0x05, 0x01, 0x00}));
    EXPECT_EQ(SOCKS5Protocol::Greeting(true), (Bytes{0x05, 0x02, 0x00, 0x02}));
    EXPECT_EQ(*SOCKS5Protocol::AuthRequest("u", "pw"), (Bytes{0x01, 0x01, 'u', 0x02, 'p', 'w'}));
    // An empty password is valid and is sent as length 0.
    EXPECT_EQ(*SOCKS5Protocol::AuthRequest("u", ""), (Bytes{0x01, 0x01, 'u', 0x00}));
    // Lengths are sent in one byte, so 255 is the longest field that fits and 256 is refused for
    // either one.
    EXPECT_FALSE(SOCKS5Protocol::AuthRequest(std::string(256, 'u'), "p"));
    EXPECT_FALSE(SOCKS5Protocol::AuthRequest("u", std::string(256, 'p')));
    EXPECT_TRUE(SOCKS5Protocol::AuthRequest(std::string(255, 'u'), std::string(255, 'p')));
}

TEST(SOCKS5ProtocolTest, ConnectRequestChoosesTheAddressForm) {
    Bytes ipv6Loopback{0x05, 0x01, 0x00, 0x04};
    // 15 zeros and a 1 make the 16 bytes of ::1, followed by port 0x0050 = 80.
    ipv6Loopback.insert(ipv6Loopback.end(), 15, 0x00);
    ipv6Loopback.insert(ipv6Loopback.end(), {0x01, 0x00, 0x50});
    Bytes linkLocal{0x05, 0x01, 0x00, 0x04, 0xFE, 0x80};
    // FE 80, 13 zeros and 01 make 16 bytes. The zone %eth0 is accepted but not sent, and the port
    // is 0x01BB = 443.
    linkLocal.insert(linkLocal.end(), 13, 0x00);
    linkLocal.insert(linkLocal.end(), {0x01, 0x01, 0xBB});
    // Builds the expected request with address type 3: a length byte, the host as written, then
    // the port with its high byte first, so 443 becomes 01 BB. The size must fit one byte.
    auto name = [](const std::string& host, uint16_t port) {
        Bytes b{0x05, 0x01, 0x00, 0x03, static_cast<uint8_t>(host.size())};
        b.insert(b.end(), host.begin(), host.end());
        b.push_back(static_cast<uint8_t>(port >> 8));
        b.push_back(static_cast<uint8_t>(port & 0xFF));
        return b;
    };
    struct Case {
        const char* host;
        uint16_t port;
        Bytes out;
    };
    const Case kCases[] = {
        {"192.168.1.10", 443, {0x05, 0x01, 0x00, 0x01, 0xC0, 0xA8, 0x01, 0x0A, 0x01, 0xBB}},
        {"::1", 80, ipv6Loopback},
        {"fe80::1%eth0", 443, linkLocal},
        {"127.1", 80, name("127.1", 80)},          // not four parts: sent as a name
        {"[::1]", 80, name("[::1]", 80)},          // brackets: sent as a name
        {"example.com", 80, name("example.com", 80)},
        {"fe80::1%", 443, name("fe80::1%", 443)},  // empty zone: not an address
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.host);
        const auto request = SOCKS5Protocol::ConnectRequest(c.host, c.port);
        // Must stop the test, as an empty result may not be dereferenced below.
        ASSERT_TRUE(request);
        EXPECT_EQ(*request, c.out);
    }
    EXPECT_TRUE(SOCKS5Protocol::ConnectRequest(std::string(255, 'h'), 1));
    EXPECT_FALSE(SOCKS5Protocol::ConnectRequest(std::string(256, 'h'), 1));
    // An empty host is refused too, although length 0 would fit the field.
    EXPECT_FALSE(SOCKS5Protocol::ConnectRequest("", 1));
}

TEST(SOCKS5ProtocolTest, RepliesAreChecked) {
    using M = SOCKS5Protocol::MethodCheck;
    struct MethodCase {
        std::array<uint8_t, 2> reply;
        bool withUser;
        M out;
    };
    // Method 0 is accepted with or without a user, since both greetings offer it; method 2 only
    // when it was offered. 0xFF is the proxy's own refusal and is kept apart from a method nobody
    // offered.
    const MethodCase kMethods[] = {
        {{0x05, 0x00}, false, M::Ok},          {{0x05, 0x00}, true, M::Ok},
        {{0x05, 0x02}, true, M::Ok},           {{0x05, 0x02}, false, M::Unexpected},
        {{0x05, 0x01}, true, M::Unexpected},   {{0x05, 0xFF}, true, M::NoAcceptable},
        {{0x04, 0x00}, false, M::BadVersion},
    };
    for (const auto& c : kMethods) {
        // Cast to int, because a uint8_t would be printed as a character.
        SCOPED_TRACE(testing::Message() << int(c.reply[0]) << " " << int(c.reply[1]));
        EXPECT_EQ(SOCKS5Protocol::CheckMethodSelection(c.reply, c.withUser), c.out);
    }

    using A = SOCKS5Protocol::AuthCheck;
    EXPECT_EQ(SOCKS5Protocol::CheckAuthReply({0x01, 0x00}), A::Ok);
    EXPECT_EQ(SOCKS5Protocol::CheckAuthReply({0x01, 0x01}), A::Refused);
    // Authentication replies have version 1 of their own, so a 5 is wrong here even with status 0.
    EXPECT_EQ(SOCKS5Protocol::CheckAuthReply({0x05, 0x00}), A::BadVersion);

    using R = SOCKS5Protocol::ReplyCheck;
    struct ReplyCase {
        std::array<uint8_t, 4> header;
        R out;
    };
    // Address types 1, 3 and 4 pass. In 05 05 01 01 both the code and the reserved byte are bad,
    // and BadReserved shows that the reserved byte is checked first.
    const ReplyCase kReplies[] = {
        {{0x05, 0x00, 0x00, 0x01}, R::Ok},          {{0x05, 0x00, 0x00, 0x03}, R::Ok},
        {{0x05, 0x00, 0x00, 0x04}, R::Ok},          {{0x04, 0x00, 0x00, 0x01}, R::BadVersion},
        {{0x05, 0x05, 0x00, 0x01}, R::Refused},     {{0x05, 0x05, 0x01, 0x01}, R::BadReserved},
        {{0x05, 0x00, 0x00, 0x02}, R::BadAddressType},
    };
    for (const auto& c : kReplies) {
        SCOPED_TRACE(testing::Message() << int(c.header[1]) << " " << int(c.header[3]));
        EXPECT_EQ(SOCKS5Protocol::CheckConnectReply(c.header), c.out);
    }
}

}  // namespace
