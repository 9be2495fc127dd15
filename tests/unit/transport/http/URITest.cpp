#include "transport/http/URI.h"

#include <gtest/gtest.h>

namespace {

TEST(URITest, ParseURISplitsBaseURLs) {
    struct Case {
        const char* in;
        const char* scheme;
        const char* host;
        const char* port;
    };
    const Case kCases[] = {
        {"https://h", "https", "h", ""},
        {"http://h:81", "http", "h", "81"},
        {"https://h:", "https", "h", ""},
        {"https://h:81x", "https", "h:81x", ""},
        {"https://h:443/api", "https", "h:443/api", ""},
        {"h:81", "h", "81", ""},
        {"h", "h", "", ""},
        {"", "", "", ""},
        {"HTTPS://h", "HTTPS", "h", ""},                     // no case folding
        {"http://a:b:81", "http", "a:b", "81"},              // only the last colon counts
        {"http://h:8\xB0", "http", "h:8\xB0", ""},           // high bytes are not digits
        {"http://127.0.0.1:8080", "http", "127.0.0.1", "8080"},
        {"http:h:81", "http", "h:81", ""},                   // no slashes: colon at position 1
        {"http:/h:81", "http", "h:81", ""},                  // one slash: split off by one
        {"http:///h:81", "http", "h:", "1"},                 // three slashes: split off by one
        {"http://:", "http", "", ""},
        {"http://", "http", "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.in);
        std::string scheme = "old", host = "old", port = "old";
        Transport::ParseURI(c.in, scheme, host, port);
        EXPECT_EQ(scheme, c.scheme);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST(URITest, EnsurePort443AddsTheDefaultPort) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case kCases[] = {
        {"", ""},
        {"h", "h:443"},
        {"h:81", "h:81"},
        {"h:x", "h:x:443"},
        {"h:", "h::443"},
        {"::1", "[::1]:443"},
        {"[::1]", "[::1]:443"},
        {"[::1]:81", "[::1]:81"},
        {"[::1]:", "[::1]::443"},
        {"[::1]x", "[::1]x:443"},
        {"[::1", "[::1:443"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Transport::EnsurePort443(c.in), c.out);
    }
}

// The Host field of a base URL: no dangling colon when the URL names no port.
TEST(URITest, HostFieldOfBaseURLs) {
    struct Case {
        const char* url;
        const char* field;
    };
    const Case kCases[] = {
        {"http://example.org", "example.org"},
        {"http://example.org:8080", "example.org:8080"},
        {"https://[::1]", "[::1]"},
        {"https://[::1]:8443", "[::1]:8443"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.url);
        std::string scheme, host, port;
        Transport::ParseURI(c.url, scheme, host, port);
        EXPECT_EQ(Transport::HostField(host, port), c.field);
    }
}

// The peer of a CONNECT line and its Host field: an IPv6 literal in brackets, so that its last
// group cannot be taken for the port.
TEST(URITest, AuthorityBracketsIPv6Literals) {
    struct Case {
        const char* host;
        uint16_t port;
        const char* authority;
    };
    const Case kCases[] = {
        {"example.org", 443, "example.org:443"},
        {"127.0.0.1", 8080, "127.0.0.1:8080"},
        {"::1", 443, "[::1]:443"},
        {"2001:db8::5", 1, "[2001:db8::5]:1"},
        {"[::1]", 80, "[::1]:80"},  // bracketed already
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(Transport::Authority(c.host, c.port), c.authority);
    }
}

}  // namespace
