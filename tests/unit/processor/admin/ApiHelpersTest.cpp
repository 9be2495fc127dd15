/*
 * Pins down the small text helpers behind the admin API and the way the server's public address is
 * chosen. The text helpers are plain calls from input to result. The address depends on
 * process-wide state, the ini file in use and an environment variable, so those tests share a
 * fixture that resets both around each test.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/tov/config.h"
#include "processor/admin/ApiHelpers.h"
#include "tests/support/CoreConfig.h"
#include "tests/support/TempDir.h"

namespace {

namespace H = Processor::AdminHelpers;

TEST(ApiHelpers, Trim) {
    EXPECT_EQ(H::Trim("\t  a b\r\n"), "a b");
    EXPECT_EQ(H::Trim("   "), "");
    EXPECT_EQ(H::Trim(""), "");
    EXPECT_EQ(H::Trim("\va\v"), "\va\v");  // only space, tab, CR and LF are blanks
}

TEST(ApiHelpers, StartsWith) {
    EXPECT_TRUE(H::StartsWith("integration/rooms", "integration/"));
    EXPECT_TRUE(H::StartsWith("x", ""));
    EXPECT_FALSE(H::StartsWith("Integration/rooms", "integration/"));
    // A text shorter than the prefix is no match.
    EXPECT_FALSE(H::StartsWith("integ", "integration/"));
}

// The rule is loose: one "@" that is not first, and a "." at least two bytes behind it. In
// "a@.b.c" the "@" is at 1, so the "." at 2 does not count but the one at 4 does.
TEST(ApiHelpers, IsValidEmail) {
    struct Case {
        std::string address;
        bool valid;
    };
    const Case kCases[] = {
        {"a@b.", true},        // the only "." is the last byte, one byte between
        {"a@.b.c", true},      // a "." right behind "@" with a later one
        {"a@.bc", false},      // the only "." right behind "@"
        {"a@bc", false},       // no "." behind "@"
        {"@b.c", false},       // "@" first
        {"a@b@c.d", false},    // two "@"
        {"ab.c", false},       // none
        {"a b@c.d", true},     // a space before "@"
        {"a@b", false},        // one byte after "@"
        {"a<b@c.d", false},    // "<" anywhere
        {"a@c.d>", false},     // ">" anywhere
        {"a@c.d\r\n", false},  // CR, LF
        {"", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(H::IsValidEmail(c.address), c.valid);
    }
    // The length limit: 254 bytes pass, 255 do not.
    EXPECT_TRUE(H::IsValidEmail(std::string(250, 'a') + "@b.c"));
    // The tail "@b.c" is four bytes, so 251 + 4 = 255 is the first length refused.
    EXPECT_FALSE(H::IsValidEmail(std::string(251, 'a') + "@b.c"));
}

TEST(ApiHelpers, HtmlEscape) {
    EXPECT_EQ(H::HtmlEscape("https://x/?a=1&b='2'"), "https://x/?a=1&amp;b=&#39;2&#39;");
    EXPECT_EQ(H::HtmlEscape("<\"x\">"), "&lt;&quot;x&quot;&gt;");
    // Bytes above 0x7F pass unchanged, so UTF-8 text is not broken up.
    EXPECT_EQ(H::HtmlEscape("\xD0\x96"), "\xD0\x96");
}

TEST(ApiHelpers, Sha256Hex) {
    // Well-known digests of the empty text and of "abc", as 64 lower-case hex digits.
    EXPECT_EQ(H::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(H::Sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ApiHelpers, JsonError) {
    EXPECT_EQ(H::JsonError(404, "Group not found"),
              R"({"message":"Group not found","result":404})");
    // UTF-8 is written as it is; bytes that are not UTF-8 never make the reply fail.
    EXPECT_EQ(H::JsonError(400, "\xD0\x96"), "{\"message\":\"\xD0\x96\",\"result\":400}");
    // The stray byte 0xFF comes out as EF BF BD, the UTF-8 form of the replacement character
    // U+FFFD.
    EXPECT_EQ(H::JsonError(400, "a\xFF"), "{\"message\":\"a\xEF\xBF\xBD\",\"result\":400}");
}

class PublicBaseUrlTest : public ::testing::Test {
protected:
    // A value left in the environment would beat the ini file and spoil the table below.
    void SetUp() override {
        ::unsetenv("MV_SERVER_URL");
        mvtest::ClearCoreOverrides();
    }
    // The ini file in use is process-wide, so the settings are pointed away from mv.conf before
    // its directory goes.
    void TearDown() override { tov::config::use_ini_file(dir_.File("empty.conf")); }
    void Ini(const std::string& text) {
        mvtest::WriteFile(file_, text);
        ASSERT_TRUE(tov::config::use_ini_file(file_));
    }
    mvtest::TempDir dir_;
    // Built from dir_, which therefore has to be declared first.
    std::string file_ = dir_.File("mv.conf");
};

TEST_F(PublicBaseUrlTest, FromSettings) {
    struct Case {
        const char* ini;
        const char* url;
    };
    const Case kCases[] = {
        {"[Integration]\nPublicUrl=https://meet.example.org///\n", "https://meet.example.org"},
        {"[Integration]\nPublicUrl=/\n", "/"},
        {"[Integration]\nPublicUrl=meet.example.org\n[Network]\nAddress=x\n", "meet.example.org"},
        {"[Network]\nAddress=meet.example.org\nPort=443\n", "https://meet.example.org"},
        {"[Network]\nAddress=meet.example.org\nPort=8443\n", "https://meet.example.org:8443"},
        {"[Network]\nAddress=meet.example.org\nPort=80\n", "https://meet.example.org:80"},
        {"[Network]\nAddress=http://meet.example.org//\nPort=8443\n", "http://meet.example.org"},
        {"[Network]\n", "https://"},
        {"[Network]\nPort=8443\n", "https://:8443"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.ini);
        Ini(c.ini);
        EXPECT_EQ(H::PublicBaseUrl(), c.url);
    }
}

TEST_F(PublicBaseUrlTest, OverrideWinsOverTheFile) {
    Ini("[Integration]\nPublicUrl=https://file.example.org\n");
    mvtest::SetEnv("MV_SERVER_URL", "https://env.example.org/");
    // The override loses its trailing slash too. EXPECT rather than ASSERT lets the clean-up below
    // run even on a mismatch.
    EXPECT_EQ(H::PublicBaseUrl(), "https://env.example.org");
    ::unsetenv("MV_SERVER_URL");
    mvtest::ClearCoreOverrides();
}

}  // namespace
