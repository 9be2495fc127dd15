/*
 * Checks the small text helpers behind the partner integration: building public URLs, placing the
 * integration database, telling service tokens from others, and encoding, comparing and trimming
 * strings. Most tests run a table of cases through one function, with the case's name or input in
 * the trace so that a failure points at its row. The URL tests depend on process-wide environment
 * settings, which a scoped helper sets and takes back around each case.
 */
#include "integration/PartnerText.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common/Base64.h"
#include "common/Config.h"
#include "common/Crypto.h"

namespace {

using namespace Integration;

// Sets the override variables of one case and clears them again; settings read their
// overrides from a table taken from the environment.
class Env {
public:
    // A null value sets nothing, but the name is still remembered and unset at the end. The
    // variable is not cleared first, so a value inherited from outside would show through in that
    // case.
    explicit Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (const auto& [name, value] : vars) {
            names_.push_back(name);
            if (value != nullptr) setenv(name, value, 1);
        }
        Common::ReloadEnv();
    }
    // Reloading after unsetting matters as much as the unsetting, since the settings table would
    // otherwise keep the old values.
    ~Env() {
        for (const char* name : names_) unsetenv(name);
        Common::ReloadEnv();
    }

private:
    // Keeps the pointers and not copies, so the names must outlive the object; string literals do.
    std::vector<const char*> names_;
};

TEST(PartnerTextTest, PublicBaseUrl) {
    struct Case {
        const char* name;
        const char* publicUrl;
        const char* address;
        const char* port;
        std::string base;
    };
    const Case kCases[] = {
        {"public URL loses every trailing slash", "https://meet.example///", nullptr, nullptr,
         "https://meet.example"},
        {"a public URL of one slash stays", "/", nullptr, nullptr, "/"},
        {"a public URL without scheme is used as given", "meet.example", "other", "80",
         "meet.example"},
        {"address on port 443", nullptr, "meet.example", "443", "https://meet.example"},
        {"address on another port", nullptr, "meet.example", "8443", "https://meet.example:8443"},
        {"port 80 is still https", nullptr, "meet.example", "80", "https://meet.example:80"},
        {"address with its own scheme and port", nullptr, "http://10.0.0.5:8080/", "8443",
         "http://10.0.0.5:8080"},
        {"no address", nullptr, nullptr, "443", "https://"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop, so a case's variables are gone before the next case sets
        // its own.
        Env env{{"MV_SERVER_URL", c.publicUrl}, {"MV_ADDR", c.address}, {"MV_PORT", c.port}};
        EXPECT_EQ(PublicBaseUrl(), c.base);
    }
    Env env{{"MV_SERVER_URL", "https://meet.example/"}};
    // Only a path that starts with a slash gets the public address in front. The base has lost its
    // trailing slash, so the two join with exactly one.
    EXPECT_EQ(AbsolutePublicUrl("/files/a"), "https://meet.example/files/a");
    EXPECT_EQ(AbsolutePublicUrl("files/a"), "files/a");
    EXPECT_EQ(AbsolutePublicUrl("https://cdn.example/a"), "https://cdn.example/a");
    EXPECT_EQ(AbsolutePublicUrl(""), "");
}

TEST(PartnerTextTest, DatabasePathFollowsTheMainDatabase) {
    struct Case {
        const char* configured;
        const char* mainDb;
        std::string path;
    };
    // A relative path is taken from the main database's directory and then tidied: ../other/i.db
    // from /srv/data becomes /srv/other/i.db. A main database without a directory leaves the path
    // relative, and an absolute path ignores the main database but is still tidied.
    const Case kCases[] = {
        {"integration.db", "/srv/data/main.db", "/srv/data/integration.db"},
        {"partner/integration.db", "/srv/data/main.db", "/srv/data/partner/integration.db"},
        {"../other/i.db", "/srv/data/main.db", "/srv/other/i.db"},
        {"partner/integration.db", "main.db", "partner/integration.db"},
        {"/opt/x/../y/./integration.db", "/srv/data/main.db", "/opt/y/integration.db"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.configured);
        EXPECT_EQ(ResolveDatabasePath(c.configured, c.mainDb), c.path);
    }
}

// Wraps the claims between a fixed first and last part to give the three-part form of a token. The
// last part does not depend on the claims, so these cases concern the claims alone, not whether a
// signature is valid.
std::string Claims(const std::string& json) {
    return "eyJhbGciOiJIUzI1NiJ9." + Common::Base64UrlEncode(json) + ".c2ln";
}

TEST(PartnerTextTest, ServiceTokensAreToldByTheirClaims) {
    struct Case {
        const char* name;
        std::string token;
        bool service;
    };
    // A token counts as a service token when service is the boolean true or service_account is a
    // non-empty string. Wrong types, claims that are no object or no JSON, a hundred nested
    // arrays, and any number of parts other than three must give false and not throw.
    const Case kCases[] = {
        {"service flag", Claims(R"({"sub":5,"service":true})"), true},
        {"service account", Claims(R"({"sub":5,"service_account":"lms"})"), true},
        {"user token", Claims(R"({"sub":5,"scope":"integration:rooms"})"), false},
        {"service false", Claims(R"({"sub":5,"service":false})"), false},
        {"empty account", Claims(R"({"sub":5,"service_account":""})"), false},
        {"service of the wrong type", Claims(R"({"service":"yes"})"), false},
        {"claims not an object", Claims(R"([1,2])"), false},
        {"claims not JSON", Claims("service"), false},
        {"claims nested too deep", Claims(std::string(100, '[') + std::string(100, ']')), false},
        {"two parts", "a." + Common::Base64UrlEncode(R"({"service":true})"), false},
        {"four parts", Claims(R"({"service":true})") + ".x", false},
        {"session token", "0123456789abcdef", false},
        {"claims not base64", "a.%%%.c", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsServiceJwt(c.token), c.service);
    }
}

TEST(PartnerTextTest, EncodingsAndSecrets) {
    // The three bytes split into the 6-bit values 62, 63, 62, 63, the two places where the URL
    // alphabet differs from plain Base64, with - and _ for + and /.
    EXPECT_EQ(Common::Base64UrlEncode("\xfb\xff\xbf"), "-_-_");
    // One byte gives two characters; the padding that plain Base64 would add is left out.
    EXPECT_EQ(Common::Base64UrlEncode("a"), "YQ");
    // The size counts random bytes, not characters: 24 bytes make 24 * 4 / 3 = 32 characters here,
    // and 4 bytes make 8 hex digits below.
    const std::string url = RandomText(24, false);
    EXPECT_EQ(url.size(), 32u);
    EXPECT_EQ(url.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const std::string hex = RandomText(4, true);
    EXPECT_EQ(hex.size(), 8u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two texts of 24 random bytes are equal with negligible chance, so a match means the
    // generator repeats itself.
    EXPECT_NE(RandomText(24, false), url);

    // RFC 4231, test case 2.
    EXPECT_EQ(Common::toBase64(Common::HmacSha256("Jefe", "what do ya want for nothing?")),
              "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");

    EXPECT_TRUE(Common::ConstantTimeEqual("secret", "secret"));
    EXPECT_FALSE(Common::ConstantTimeEqual("secret", "secreT"));
    // Covers a shared beginning with different lengths, where a comparison over the shorter length
    // alone would say equal.
    EXPECT_FALSE(Common::ConstantTimeEqual("secret", "secret1"));
    EXPECT_FALSE(Common::ConstantTimeEqual("", "x"));
    EXPECT_TRUE(Common::ConstantTimeEqual("", ""));
    EXPECT_EQ(Trim(" \t\r\n"), "");
    // Whitespace goes from the ends only; the space inside the name stays.
    EXPECT_EQ(Trim("\tMs Ada \n"), "Ms Ada");
    EXPECT_EQ(JsonError(404, "Room not found"), R"({"message":"Room not found","result":404})");
}

}  // namespace
