#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "integration/WebhookTarget.h"
#include "support/Process.h"

namespace {

using Integration::IpAddress;
using Integration::ParseIpLiteral;
using Integration::ParseWebhookUrl;
using Integration::TargetPolicy;
using Integration::WebhookTargetRefusal;
using Integration::WebhookUrl;

constexpr TargetPolicy kProduction{false};
constexpr TargetPolicy kTests{true};

const std::string kScheme = "must use https:// and be no longer than 2048 characters";
const std::string kPrivate = "private or local webhook addresses are not allowed";

std::string Refusal(const std::string& url, const TargetPolicy& policy = kProduction) {
    return WebhookTargetRefusal(url, policy);
}

std::string Padded(size_t length) {
    std::string url = "https://partner.example/";
    url.append(length - url.size(), 'a');
    return url;
}

TEST(WebhookTargetTest, UrlRules) {
    struct Case {
        const char* name;
        std::string url;
        std::string refusal;  // "" when accepted
    };
    const Case kCases[] = {
        {"plain https", "https://partner.example/hooks", ""},
        {"2048 bytes", Padded(2048), ""},
        {"2049 bytes", Padded(2049), "webhook URL " + kScheme},
        {"upper-case scheme", "HTTPS://partner.example/", "webhook URL " + kScheme},
        {"plain http", "http://partner.example/", "webhook URL " + kScheme},
        {"bare scheme", "https://", "webhook URL authority is invalid"},
        {"space", "https://partner.example/a b", "webhook URL contains forbidden characters"},
        {"tab", "https://partner.example/\tb", "webhook URL contains forbidden characters"},
        {"fragment", "https://partner.example/#x", "webhook URL contains forbidden characters"},
        {"line feed", "https://partner.example/\n", "webhook URL contains forbidden characters"},
        {"percent and non-ASCII", "https://partner.example/%20\xc3\xa9", ""},
        {"user part", "https://user@partner.example/", "webhook URL authority is invalid"},
        {"empty authority", "https://?x=1", "webhook URL authority is invalid"},
        {"unbracketed IPv6", "https://2001:db8::1/", "IPv6 webhook hosts must use brackets"},
        {"empty brackets", "https://[]/", "webhook URL has an invalid IPv6 host"},
        {"unclosed bracket", "https://[2a00::1/", "webhook URL has an invalid IPv6 host"},
        {"junk after bracket", "https://[2a00::1]x/", "webhook URL port is invalid"},
        {"colon alone after bracket", "https://[2a00::1]:/", "webhook URL port is invalid"},
        {"bracketed port", "https://[2a00::1]:8443/", ""},
        {"port 0", "https://partner.example:0/", "webhook URL port is outside the valid range"},
        {"port 65536", "https://partner.example:65536/",
         "webhook URL port is outside the valid range"},
        {"port 65535", "https://partner.example:65535/", ""},
        {"long zero port", "https://partner.example:0000000000000000000000/",
         "webhook URL port is outside the valid range"},
        {"huge port", "https://partner.example:99999999999999999999999/",
         "webhook URL port is outside the valid range"},
        {"letter after port", "https://partner.example:443a/",
         "webhook URL host or port is invalid"},
        {"empty port", "https://partner.example:/", "webhook URL host or port is invalid"},
        {"empty host", "https://:443/", "webhook URL host or port is invalid"},
        {"localhost", "https://LocalHost/", "local webhook hosts are not allowed"},
        {"localhost with a dot", "https://localhost./", "local webhook hosts are not allowed"},
        {"under localhost", "https://a.localhost/", "local webhook hosts are not allowed"},
        {"mDNS name", "https://printer.LOCAL/", "local webhook hosts are not allowed"},
        {"just .local", "https://.local/", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Refusal(c.url), c.refusal);
    }
}

TEST(WebhookTargetTest, SplitsTheUrl) {
    struct Case {
        const char* url;
        WebhookUrl want;
    };
    const Case kCases[] = {
        {"https://partner.example", {"partner.example", "443", "/", "partner.example"}},
        {"https://partner.example?a=1", {"partner.example", "443", "/?a=1", "partner.example"}},
        {"https://Partner.Example:8443/h?x",
         {"Partner.Example", "8443", "/h?x", "Partner.Example:8443"}},
        {"https://[2a00::1]:9/p", {"2a00::1", "9", "/p", "[2a00::1]:9"}},
        {"https://[not-an-ip]/", {"not-an-ip", "443", "/", "[not-an-ip]"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.url);
        WebhookUrl got;
        std::string error;
        ASSERT_TRUE(ParseWebhookUrl(c.url, got, error)) << error;
        EXPECT_EQ(got.host, c.want.host);
        EXPECT_EQ(got.port, c.want.port);
        EXPECT_EQ(got.target, c.want.target);
        EXPECT_EQ(got.authority, c.want.authority);
    }
}

// Literal hosts: every special-purpose range is refused, and the test switch lets through
// exactly loopback and the documentation networks.
TEST(WebhookTargetTest, AddressRanges) {
    struct Case {
        const char* host;
        bool blocked;
        bool blockedInTests;
    };
    const Case kCases[] = {
        // IPv4
        {"0.0.0.0", true, true},
        {"0.1.2.3", true, true},
        {"10.0.0.1", true, true},
        {"10.1.2.3", true, true},
        {"100.64.0.1", true, true},
        {"100.127.255.255", true, true},
        {"100.128.0.1", false, false},
        {"127.0.0.1", true, false},
        {"127.8.9.10", true, false},
        {"169.254.1.1", true, true},
        {"172.16.0.1", true, true},
        {"172.31.255.255", true, true},
        {"172.32.0.1", false, false},
        {"192.0.0.170", true, true},
        {"192.0.2.1", true, false},
        {"192.88.99.1", true, true},
        {"192.168.1.1", true, true},
        {"198.18.0.1", true, true},
        {"198.19.255.255", true, true},
        {"198.20.0.1", false, false},
        {"198.51.100.9", true, false},
        {"203.0.113.7", true, false},
        {"224.0.0.1", true, true},
        {"239.255.255.250", true, true},
        {"240.0.0.1", true, true},
        {"255.255.255.255", true, true},
        {"8.8.8.8", false, false},
        {"1.1.1.1", false, false},
        // IPv4 in the shorthand forms the resolver also reads
        {"2130706433", true, false},
        {"0x7f.1", true, false},
        {"0177.0.0.1", true, false},
        {"10.1", true, true},
        // IPv6
        {"::", true, true},
        {"::1", true, false},
        {"fc00::1", true, true},
        {"fd00::1", true, true},
        {"fe80::1", true, true},
        {"fe80::1%eth0", true, true},
        {"fec0::1", true, true},
        {"ff02::1", true, true},
        {"100::1", true, true},
        {"64:ff9b:1::1", true, true},
        {"5f00::1", true, true},
        {"2001:db8::1", true, false},
        {"3fff::1", true, true},
        {"2001::1", true, true},
        {"2001:2::1", true, true},
        {"2606:4700::1111", false, false},
        {"2a00:1450:4001::200e", false, false},
        // IPv4 embedded in IPv6: mapped, compatible, NAT64 and 6to4
        {"::ffff:127.0.0.1", true, false},
        {"::ffff:192.168.1.1", true, true},
        {"::ffff:10.0.0.1", true, true},
        {"::ffff:8.8.8.8", false, false},
        {"::ffff:7f00:1", true, false},
        {"::127.0.0.1", true, true},
        {"::a00:1", true, true},
        {"::8.8.8.8", true, true},
        {"64:ff9b::7f00:1", true, false},
        {"64:ff9b::10.0.0.1", true, true},
        {"64:ff9b::203.0.113.7", true, false},
        {"64:ff9b::8.8.8.8", false, false},
        {"2002:7f00:1::1", true, false},
        {"2002:c0a8:101::", true, true},
        {"2002:0808:0808::1", false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.host);
        IpAddress ip;
        ASSERT_TRUE(ParseIpLiteral(c.host, ip));
        EXPECT_EQ(Integration::IsBlockedAddress(ip, kProduction), c.blocked);
        EXPECT_EQ(Integration::IsBlockedAddress(ip, kTests), c.blockedInTests);
    }
}

TEST(WebhookTargetTest, LiteralHostsInUrls) {
    struct Case {
        const char* url;
        std::string refusal;
        std::string refusalInTests;
    };
    const Case kCases[] = {
        {"https://127.0.0.1/", kPrivate, ""},
        {"https://10.0.0.1/", kPrivate, kPrivate},
        {"https://[::ffff:127.0.0.1]/", kPrivate, ""},
        {"https://[64:ff9b::7f00:1]/", kPrivate, ""},
        {"https://[fe80::1%25eth0]/", kPrivate, kPrivate},
        {"https://[127.0.0.1]/", kPrivate, ""},
        {"https://203.0.113.7:8443/hook", kPrivate, ""},
        {"https://2130706433/", kPrivate, ""},
        {"https://8.8.8.8/", "", ""},
        {"https://[2606:4700::1111]/", "", ""},
        // A name passes here; each delivery checks what it resolves to.
        {"https://partner.example/", "", ""},
        {"https://[not-an-ip]/", "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(Refusal(c.url), c.refusal);
        EXPECT_EQ(Refusal(c.url, kTests), c.refusalInTests);
    }
}

TEST(WebhookTargetTest, HostNamesAreNotLiterals) {
    for (const char* host : {"partner.example", "not-an-ip", "1.2.3.4%eth0", "1.2.3.4.5", ""}) {
        SCOPED_TRACE(host);
        IpAddress ip;
        EXPECT_FALSE(ParseIpLiteral(host, ip));
    }
}

// The check made on the address a connection is about to use.
TEST(WebhookTargetTest, SocketAddresses) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.0.5", &v4.sin_addr);
    EXPECT_TRUE(Integration::IsBlockedAddress(reinterpret_cast<sockaddr*>(&v4), kTests));
    inet_pton(AF_INET, "8.8.4.4", &v4.sin_addr);
    EXPECT_FALSE(Integration::IsBlockedAddress(reinterpret_cast<sockaddr*>(&v4), kProduction));

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:169.254.169.254", &v6.sin6_addr);
    EXPECT_TRUE(Integration::IsBlockedAddress(reinterpret_cast<sockaddr*>(&v6), kTests));
    inet_pton(AF_INET6, "2a00:1450:4001::200e", &v6.sin6_addr);
    EXPECT_FALSE(Integration::IsBlockedAddress(reinterpret_cast<sockaddr*>(&v6), kProduction));

    sockaddr unknown{};
    unknown.sa_family = AF_UNIX;
    EXPECT_TRUE(Integration::IsBlockedAddress(&unknown, kTests));
    EXPECT_TRUE(Integration::IsBlockedAddress(static_cast<const sockaddr*>(nullptr), kTests));
}

// The switch is on only when the setting says exactly so; a server without a configuration
// store (where flags read as set) keeps it off.
TEST(WebhookTargetTest, TestSwitchFromTheSetting) {
    struct Case {
        const char* value;
        std::string refusal;
    };
    const Case kCases[] = {{nullptr, kPrivate}, {"0", kPrivate}, {"1", ""}, {"2", kPrivate}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        mvtest::SetEnvVar("MV_WEBHOOK_ALLOW_TEST_NETWORKS", c.value);
        EXPECT_EQ(WebhookTargetRefusal("https://127.0.0.1:8443/"), c.refusal);
        EXPECT_EQ(WebhookTargetRefusal("https://10.0.0.1/"), kPrivate);
    }
    mvtest::SetEnvVar("MV_WEBHOOK_ALLOW_TEST_NETWORKS", nullptr);
}

}  // namespace
