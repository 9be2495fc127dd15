/*
 * Checks which webhook URLs are accepted and how they are taken apart, using tables of cases
 * without a network or database. WebhookTargetRefusal returns the reason for refusing a URL, or an
 * empty string to accept it, and ParseWebhookUrl splits a URL into host, port, request target and
 * authority. Most tests pass the address policy explicitly. The last one leaves it out, so that
 * the policy comes from an environment variable, which it sets and finally clears.
 */
#include <gtest/gtest.h>

#include <string>

#include "integration/WebhookTarget.h"
#include "support/Process.h"

namespace {

using Integration::ParseWebhookUrl;
using Integration::WebhookTargetRefusal;
using Integration::WebhookUrl;
using TargetPolicy = Transport::AddressPolicy;

// The ranges themselves are the address policy's (tests/unit/transport/http); these tests hold
// the URL rules and how the policy is applied to a URL.
constexpr TargetPolicy kProduction{};
// With both flags on, loopback and the documentation range are admitted, while private and
// link-local addresses stay refused, as LiteralHostsInUrls shows.
constexpr TargetPolicy kTests{true, true};

// Holds just the end of the message; the cases put "webhook URL " in front.
const std::string kScheme = "must use https:// and be no longer than 2048 characters";
const std::string kPrivate = "private or local webhook addresses are not allowed";

std::string Refusal(const std::string& url, const TargetPolicy& policy = kProduction) {
    return WebhookTargetRefusal(url, policy);
}

// The fixed part has 24 characters, so 2048 appends 2024 letters. The length must be at least 24,
// because the unsigned subtraction would wrap around below that.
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
    // Messages are compared in full, so a case also fixes which check answers first. The length
    // limit counts the whole URL, and the scheme is matched in lower case only. Ports run from 1
    // to 65535; digit strings too long for an integer must still be reported as out of range, not
    // as malformed. Local names are matched in any letter case, and a trailing dot does not hide
    // localhost, but ".local" with nothing before it is accepted.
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
        // Expected host, port, target and authority, in that order.
        WebhookUrl want;
    };
    // A missing port becomes "443" and a missing path "/", which is also put before a bare query:
    // "?a=1" gives "/?a=1". The host loses its brackets, while the authority keeps them and shows
    // a port only where the URL had one. Letter case is preserved. Splitting does not check that
    // brackets hold a real IPv6 address.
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
        // Fresh for each case, so a field the parser left unset cannot pass with the previous
        // case's value.
        WebhookUrl got;
        std::string error;
        ASSERT_TRUE(ParseWebhookUrl(c.url, got, error)) << error;
        EXPECT_EQ(got.host, c.want.host);
        EXPECT_EQ(got.port, c.want.port);
        EXPECT_EQ(got.target, c.want.target);
        EXPECT_EQ(got.authority, c.want.authority);
    }
}

TEST(WebhookTargetTest, LiteralHostsInUrls) {
    struct Case {
        const char* url;
        std::string refusal;
        std::string refusalInTests;
    };
    // Other spellings of an address are judged by what they mean: 2130706433 is 127 * 16777216 +
    // 1, the loopback address as one number, and "%25" is the escaped percent sign before an IPv6
    // zone. An IPv4 literal in brackets is classified too.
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
        // The same URL under the looser policy: an address refused in both columns is one that the
        // flags do not open up.
        EXPECT_EQ(Refusal(c.url, kTests), c.refusalInTests);
    }
}

// The switch is on only when the setting says exactly so; a server without a configuration
// store (where flags read as set) keeps it off.
TEST(WebhookTargetTest, TestSwitchFromTheSetting) {
    struct Case {
        const char* value;
        std::string refusal;
    };
    // Null stands for a variable that is not set. "2" stays off, so the value is compared with "1"
    // and not merely tested for being non-zero.
    const Case kCases[] = {{nullptr, kPrivate}, {"0", kPrivate}, {"1", ""}, {"2", kPrivate}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        mvtest::SetEnvVar("MV_WEBHOOK_ALLOW_TEST_NETWORKS", c.value);
        // Without a policy argument the setting decides, and it has to be read at the time of the
        // call: a value remembered from the first case would make the "1" case fail.
        EXPECT_EQ(WebhookTargetRefusal("https://127.0.0.1:8443/"), c.refusal);
        // Expected in all four cases, because the switch does not admit private networks even when
        // it is on.
        EXPECT_EQ(WebhookTargetRefusal("https://10.0.0.1/"), kPrivate);
    }
    // The environment belongs to the whole process, so a value left behind would reach tests that
    // run later.
    mvtest::SetEnvVar("MV_WEBHOOK_ALLOW_TEST_NETWORKS", nullptr);
}

}  // namespace
