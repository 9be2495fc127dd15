/*
 * Checks how an Address is built, either from a host and port or from a system socket structure,
 * and how two of them compare. What was built is read back through the type, the port and the text
 * form. The comparison cases also edit the IPv6 socket structure directly, to reach fields that
 * the host and port constructor takes no argument for. The localhost row needs a machine that
 * resolves that name to 127.0.0.1.
 */
#include "transport/Address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cstring>

namespace {

using Transport::Address;

TEST(AddressTest, ResolvesHostAndPort) {
    struct Case {
        const char* host;
        uint16_t port;
        Address::Type type;
        // Kept apart from the requested port because a refused host loses it: "bad host!" with
        // 5060 reads back as port 0.
        uint16_t expectedPort;
        const char* text;
    };
    const Case kCases[] = {
        {"127.0.0.1", 5060, Address::IPv4, 5060, "127.0.0.1:5060"},
        {"::1", 5004, Address::IPv6, 5004, "::1:5004"},
        {"2001:db8::1", 5060, Address::IPv6, 5060, "2001:db8::1:5060"},
        {"localhost", 80, Address::IPv4, 80, "127.0.0.1:80"},
        {"::ffff:192.0.2.10", 7, Address::IPv6, 7, "::ffff:192.0.2.10:7"},
        // Refused by the resolver without a network query: an all-zero IPv4 address.
        {"bad host!", 5060, Address::IPv4, 0, ":"},
        {"", 5060, Address::IPv4, 0, ":"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.host);
        const Address a(c.host, c.port);
        EXPECT_EQ(a.type, c.type);
        EXPECT_EQ(a.getPort(), c.expectedPort);
        EXPECT_EQ(a.toString(), c.text);
    }
}

TEST(AddressTest, EqualityComparesTypeAndWholeSocketAddress) {
    Address v6a("2001:db8::1", 1000);
    Address v6flow = v6a;
    v6flow.ipv6.sin6_flowinfo = htonl(5);
    Address v6scope = v6a;
    // Copied from v6a and not from v6flow, so each pair in the table differs in a single field.
    v6scope.ipv6.sin6_scope_id = 2;

    struct Case {
        const char* name;
        Address a, b;
        bool equal;
    };
    const Case kCases[] = {
        {"same v4", Address("127.0.0.1", 1), Address("127.0.0.1", 1), true},
        {"v4 port differs", Address("127.0.0.1", 1), Address("127.0.0.1", 2), false},
        {"v4 host differs", Address("127.0.0.1", 1), Address("127.0.0.2", 1), false},
        {"same v6", v6a, Address("2001:db8::1", 1000), true},
        {"v6 flow information differs", v6a, v6flow, false},
        {"v6 scope id differs", v6a, v6scope, false},
        {"v4 against its mapped form", Address("192.0.2.10", 9), Address("::ffff:192.0.2.10", 9),
         false},
        {"two empty addresses", Address(), Address(), false},
        {"unresolved against empty", Address("bad host!", 1), Address(), false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        // Checked on its own because two empty addresses are unequal: == must give false and !=
        // true.
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

TEST(AddressTest, FromSystemSocketAddress) {
    sockaddr_storage v4{};
    auto* in = reinterpret_cast<sockaddr_in*>(&v4);
    in->sin_family = AF_INET;
    in->sin_port = htons(4000);
    inet_pton(AF_INET, "192.0.2.1", &in->sin_addr);
    const Address a(&v4);
    EXPECT_EQ(a.type, Address::IPv4);
    EXPECT_EQ(a.toString(), "192.0.2.1:4000");
    // Zeroing the storage above matters here, since equality covers the whole socket address and
    // not just host and port.
    EXPECT_EQ(a, Address("192.0.2.1", 4000));

    sockaddr_storage v6{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&v6);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(4001);
    // A mapped address handed over in an IPv6 structure stays IPv6 and is not folded into
    // 192.0.2.1.
    inet_pton(AF_INET6, "::ffff:192.0.2.1", &in6->sin6_addr);
    const Address b(&v6);
    EXPECT_EQ(b.type, Address::IPv6);
    EXPECT_EQ(b.getPort(), 4001);
    EXPECT_EQ(b.toString(), "::ffff:192.0.2.1:4001");

    sockaddr_storage unix{};
    // An unsupported family gives type None and empty text, unlike a refused host, which gives
    // IPv4 and ":".
    unix.ss_family = AF_UNIX;
    const Address c(&unix);
    EXPECT_EQ(c.type, Address::None);
    EXPECT_EQ(c.getPort(), 0);
    EXPECT_EQ(c.toString(), "");
}

}  // namespace
