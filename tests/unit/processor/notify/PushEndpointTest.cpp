/*
 * Checks the two steps an endpoint goes through: parse_url splits a URL into its parts, and
 * IsAcceptableEndpoint decides whether it may be used for push. The first is the more lenient, as
 * it also takes http, address literals and an empty port, which the second refuses.
 */
#include <gtest/gtest.h>

#include "processor/notify/PushEndpoint.h"

namespace {

using Processor::ParsedUrl;

TEST(PushEndpointTest, UrlSplitsIntoItsParts) {
    struct Case {
        const char* url;
        bool ok;
        ParsedUrl parts;
    };
    // A missing port is filled in from the scheme, 443 or 80, and a missing path becomes "/". A
    // URL without a scheme or without a host is no URL at all.
    const Case cases[] = {
        {"https://push.example.net/wpush/v2/abc",
         true,
         {"https", "push.example.net", "443", "/wpush/v2/abc", "https://push.example.net"}},
        {"https://push.example.net:8443/send?x=1#f",
         true,
         {"https", "push.example.net", "8443", "/send?x=1#f", "https://push.example.net"}},
        {"http://h", true, {"http", "h", "80", "/", "http://h"}},
        {"https://[::1]:8443/x", true, {"https", "[::1]:8443", "443", "/x", "https://[::1]:8443"}},
        {"https://h:/x", true, {"https", "h", "", "/x", "https://h"}},
        {"", false, {}},
        {"push.example.net/x", false, {}},
        {"https:///x", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ParsedUrl out;
        ASSERT_EQ(Processor::parse_url(c.url, out), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(out.scheme, c.parts.scheme);
        EXPECT_EQ(out.host, c.parts.host);
        EXPECT_EQ(out.port, c.parts.port);
        EXPECT_EQ(out.target, c.parts.target);
        EXPECT_EQ(out.origin, c.parts.origin);
    }
}

TEST(PushEndpointTest, OnlyHttpsHostNamesAreAccepted) {
    const std::pair<const char*, bool> cases[] = {
        {"https://fcm.googleapis.com/fcm/send/abc", true},
        {"https://localhost:8443/p", true},
        {"http://push.example.net/x", false},
        {"HTTPS://push.example.net/x", false},
        {"https://127.0.0.1/x", false},
        {"https://10.0.0.1:443/x", false},
        {"https://[::1]/x", false},
        {"https://2130706433/x", false},
        {"https://0x7f.1/x", false},
        {"https://0xa.0x1/x", false},
        {"https://user@push.example.net/x", false},
        {"https://push.example.net:/x", false},
        {"https://push.example.net:99999/x", false},
        {"https://push.example.net:8a/x", false},
        {"not a url", false},
    };
    for (const auto& [url, ok] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(Processor::IsAcceptableEndpoint(url), ok);
    }
}

}  // namespace
