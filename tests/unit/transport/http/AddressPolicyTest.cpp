#include "transport/http/AddressPolicy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace {

using Transport::AddressPolicy;
using Transport::IpAddress;
using Transport::IsBlockedAddress;
using Transport::ParseIpLiteral;

constexpr AddressPolicy kProduction{};
// Push services on loopback (the push sender's setting for tests).
constexpr AddressPolicy kLoopback{true, false};
// Webhook receivers on loopback and the documentation networks (the webhook test switch).
constexpr AddressPolicy kTestNetworks{true, true};

// One row per range of the policy, and for the ranges that carry an IPv4 address one row per
// embedding: whether production refuses it, whether it stays refused with loopback allowed, and
// with the test networks allowed.
TEST(AddressPolicyTest, EveryRangeUnderEachPolicy) {
    struct Case {
        const char* address;
        bool production;
        bool loopback;
        bool testNetworks;
    };
    const Case kCases[] = {
        // IPv4 special-purpose and reserved ranges, at their edges
        {"0.0.0.0", true, true, true},
        {"0.255.255.255", true, true, true},
        {"10.0.0.1", true, true, true},
        {"10.255.255.255", true, true, true},
        {"100.64.0.1", true, true, true},
        {"100.127.255.255", true, true, true},
        {"127.0.0.1", true, false, false},
        {"127.8.9.10", true, false, false},
        {"169.254.169.254", true, true, true},
        {"172.16.0.1", true, true, true},
        {"172.31.255.255", true, true, true},
        {"192.0.0.8", true, true, true},
        {"192.0.0.170", true, true, true},
        {"192.0.2.1", true, true, false},
        {"192.31.196.1", true, true, true},
        {"192.52.193.1", true, true, true},
        {"192.88.99.1", true, true, true},
        {"192.168.1.1", true, true, true},
        {"192.175.48.1", true, true, true},
        {"198.18.0.1", true, true, true},
        {"198.19.255.255", true, true, true},
        {"198.51.100.9", true, true, false},
        {"203.0.113.7", true, true, false},
        {"224.0.0.1", true, true, true},
        {"239.255.255.250", true, true, true},
        {"240.0.0.1", true, true, true},
        {"255.255.255.255", true, true, true},
        // IPv4 public addresses, next to special ranges included
        {"8.8.8.8", false, false, false},
        {"1.1.1.1", false, false, false},
        {"142.250.74.10", false, false, false},
        {"100.63.255.255", false, false, false},
        {"100.128.0.1", false, false, false},
        {"172.15.255.255", false, false, false},
        {"172.32.0.1", false, false, false},
        {"192.0.1.1", false, false, false},
        {"198.17.255.255", false, false, false},
        {"198.20.0.1", false, false, false},
        {"223.255.255.255", false, false, false},
        // IPv4 in the shorthand forms the resolver also reads
        {"2130706433", true, false, false},
        {"0x7f.1", true, false, false},
        {"0177.0.0.1", true, false, false},
        {"10.1", true, true, true},
        // IPv6 special-purpose ranges
        {"::", true, true, true},
        {"::1", true, false, false},
        {"100::1", true, true, true},
        {"2001::1", true, true, true},              // Teredo
        {"2001:0:4136:e378::1", true, true, true},  // Teredo with a relay's address
        {"2001:2::1", true, true, true},            // benchmarking
        {"2001:10::1", true, true, true},           // ORCHID
        {"2001:1ff::1", true, true, true},          // the end of the protocol assignments
        {"2001:db8::1", true, true, false},         // documentation
        {"2620:4f:8000::1", true, true, true},      // AS112
        {"3fff::1", true, true, true},              // documentation, larger block
        {"5f00::1", true, true, true},              // segment routing
        {"fc00::1", true, true, true},
        {"fd00::1", true, true, true},
        {"fe80::1", true, true, true},
        {"fe80::1%eth0", true, true, true},
        {"fec0::1", true, true, true},
        {"ff02::1", true, true, true},
        {"4000::1", true, true, true},         // unassigned
        {"::ffff:0:a00:1", true, true, true},  // IPv4-translated
        {"64:ff9b:1::1", true, true, true},    // local-use NAT64
        {"64:ff9b:1:ffff::1", true, true, true},
        // IPv6 public addresses
        {"2606:4700::1111", false, false, false},
        {"2a00:1450:4001::200e", false, false, false},
        {"2001:200::1", false, false, false},
        {"2620:4f:8001::1", false, false, false},
        // IPv4-mapped
        {"::ffff:127.0.0.1", true, false, false},
        {"::ffff:7f00:1", true, false, false},
        {"::ffff:10.0.0.1", true, true, true},
        {"::ffff:192.168.1.1", true, true, true},
        {"::ffff:169.254.169.254", true, true, true},
        {"::ffff:198.18.0.1", true, true, true},
        {"::ffff:203.0.113.7", true, true, false},
        {"::ffff:8.8.8.8", false, false, false},
        // IPv4-compatible (deprecated): refused whatever it carries
        {"::127.0.0.1", true, true, true},
        {"::a00:1", true, true, true},
        {"::8.8.8.8", true, true, true},
        // NAT64 well-known prefix
        {"64:ff9b::7f00:1", true, false, false},
        {"64:ff9b::10.0.0.1", true, true, true},
        {"64:ff9b::192.0.0.8", true, true, true},
        {"64:ff9b::198.18.0.1", true, true, true},
        {"64:ff9b::203.0.113.7", true, true, false},
        {"64:ff9b::8.8.8.8", false, false, false},
        // 6to4
        {"2002:7f00:1::1", true, false, false},
        {"2002:c0a8:101::1", true, true, true},
        {"2002:a9fe:a9fe::", true, true, true},
        {"2002:c000:8::1", true, true, true},
        {"2002:c612:1::1", true, true, true},
        {"2002:cb00:7107::1", true, true, false},
        {"2002:0808:0808::1", false, false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.address);
        IpAddress ip;
        ASSERT_TRUE(ParseIpLiteral(c.address, ip));
        EXPECT_EQ(IsBlockedAddress(ip, kProduction), c.production);
        EXPECT_EQ(IsBlockedAddress(ip, kLoopback), c.loopback);
        EXPECT_EQ(IsBlockedAddress(ip, kTestNetworks), c.testNetworks);
    }
}

TEST(AddressPolicyTest, HostNamesAreNotLiterals) {
    for (const char* host : {"partner.example", "not-an-ip", "1.2.3.4%eth0", "1.2.3.4.5", ""}) {
        SCOPED_TRACE(host);
        IpAddress ip;
        EXPECT_FALSE(ParseIpLiteral(host, ip));
    }
}

// The check made on the addresses a connection resolves to and on the peer connected.
TEST(AddressPolicyTest, SocketAddresses) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.0.5", &v4.sin_addr);
    EXPECT_TRUE(IsBlockedAddress(reinterpret_cast<sockaddr*>(&v4), kTestNetworks));
    inet_pton(AF_INET, "8.8.4.4", &v4.sin_addr);
    EXPECT_FALSE(IsBlockedAddress(reinterpret_cast<sockaddr*>(&v4), kProduction));

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    for (const char* text : {"::ffff:169.254.169.254", "2002:c0a8:101::1", "64:ff9b::a00:1"}) {
        SCOPED_TRACE(text);
        inet_pton(AF_INET6, text, &v6.sin6_addr);
        EXPECT_TRUE(IsBlockedAddress(reinterpret_cast<sockaddr*>(&v6), kTestNetworks));
    }
    inet_pton(AF_INET6, "2a00:1450:4001::200e", &v6.sin6_addr);
    EXPECT_FALSE(IsBlockedAddress(reinterpret_cast<sockaddr*>(&v6), kProduction));

    sockaddr unknown{};
    unknown.sa_family = AF_UNIX;
    EXPECT_TRUE(IsBlockedAddress(&unknown, kTestNetworks));
    EXPECT_TRUE(IsBlockedAddress(static_cast<const sockaddr*>(nullptr), kTestNetworks));
}

}  // namespace
