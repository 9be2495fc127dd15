/*
 * Checks the text encoders and decoders: Base64, JSON and HTML escaping, and URL encoding. Where
 * an independent reader exists, the output is compared with it, namely the base64 command and a
 * JSON parser; elsewhere tables give the exact text. Round trips run over every byte value,
 * because zero bytes and bytes above 0x7f are where string code tends to go wrong.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/Base64.h"
#include "common/HTMLSymbolsScreener.h"
#include "common/JSONSymbolsScreener.h"
#include "common/URLDecode.h"
#include "common/URLEncode.h"
#include "support/Run.h"
#include "support/TempDir.h"

namespace {

std::string AllBytes() {
    std::string s;
    // The counter is an int because an unsigned char would wrap at 255 and never end the loop. The
    // string holds a zero byte, so its length must come from size().
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
}

TEST(Base64Test, MatchesCoreutilsAndRoundTrips) {
    mvtest::TempDir dir;
    // Lengths 0 to 4 pass through each padding form: one byte left over gives two equals signs,
    // two give one, and a full group of three gives none.
    const std::string inputs[] = {"", "f", "fo", "foo", "foob", std::string(100, 'x'), AllBytes(),
                                  std::string(5000, '\xff')};
    for (const std::string& in : inputs) {
        SCOPED_TRACE(in.size());
        const std::string file = dir.File("in.bin");
        mvtest::WriteFile(file, in);
        // -w0 turns off line wrapping, which the command does by default and which would make
        // longer inputs differ.
        const std::string expected = mvtest::RunCommand("base64 -w0 < " + file);
        const std::string encoded = Common::toBase64(in);
        EXPECT_EQ(encoded, expected);
        EXPECT_EQ(encoded.find('\n'), std::string::npos);
        const auto decoded = Common::fromBase64(encoded);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, in);
    }
    // 100 bytes make 34 groups of three, the last one padded, and 34 * 4 = 136.
    EXPECT_EQ(Common::toBase64(std::string(100, 'a')).size(), 136u);
    EXPECT_EQ(Common::toBase64("abcd"), "YWJjZA==");
}

TEST(Base64Test, BadInputIsAFailureNotAnException) {
    // The explicit length keeps the zero byte and what follows it; built from the literal alone,
    // the string would end after "YW".
    const std::string kBad[] = {"abc", "ab=c", "a===", "YW*j", "YWJj\nZA==", "====", "Y", "YWJjZA=",
                                std::string("YW\0j", 4)};
    for (const std::string& text : kBad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Common::fromBase64(text).has_value());
    }
}

// Screened text inside quotes must parse back to the original, for every byte that is valid
// UTF-8, and the output must itself be valid UTF-8.
TEST(JsonScreenTest, ReadBackByJsonParser) {
    const std::string kTexts[] = {
        "plain", "quote\" back\\slash /solidus", std::string("nul\0end", 7),
        "\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x7f", "Привет, мир", "emoji \xF0\x9F\x98\x80",
        "</script>",
    };
    for (const std::string& text : kTexts) {
        SCOPED_TRACE(text);
        const std::string json = "\"" + Common::JSON::Screen(text) + "\"";
        EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), text);
    }
}

TEST(JsonScreenTest, ExactEscapes) {
    EXPECT_EQ(Common::JSON::Screen("\x01\x09\x1f\""), "\\u0001\\t\\u001f\\\"");
    // The slash is escaped although JSON does not demand it, so "</script>" comes out as
    // "<\/script>" and cannot close a script element around it.
    EXPECT_EQ(Common::JSON::Screen("a/b"), "a\\/b");
    EXPECT_EQ(Common::JSON::Screen("\x0b"), "\\u000b");
    EXPECT_EQ(Common::JSON::Screen("\x7f"), "\x7f");
}

TEST(JsonScreenTest, InvalidUtf8BecomesReplacementCharacter) {
    struct Case { const char* name; std::string in; std::string out; };
    const std::string R = "\xEF\xBF\xBD";
    // Each byte that is not part of a valid sequence is replaced on its own, so the three bytes of
    // the surrogate give three replacements and the four above U+10FFFF give four.
    const Case kCases[] = {
        {"lone continuation", "a\x80z", "a" + R + "z"},
        {"truncated two-byte", "a\xC3", "a" + R},
        {"overlong slash", "\xC0\xAF", R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"valid kept", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string screened = Common::JSON::Screen(c.in);
        EXPECT_EQ(screened, c.out);
        EXPECT_NO_THROW(nlohmann::json::parse("\"" + screened + "\""));
    }
    // Every byte value at once still gives a frame a strict parser accepts.
    EXPECT_NO_THROW(nlohmann::json::parse("\"" + Common::JSON::Screen(AllBytes()) + "\""));
}

TEST(HtmlScreenTest, EscapesMarkup) {
    EXPECT_EQ(Common::HTML::Screen("<a href=\"x\">"), "&lt;a href=&quot;x&quot;&gt;");
    EXPECT_EQ(Common::HTML::Screen("Tom & Jerry's"), "Tom &amp; Jerry&apos;s");
    EXPECT_EQ(Common::HTML::Screen("Иван"), "Иван");
}

TEST(UrlTest, EncodeTable) {
    struct Case { std::string in, url, component; };
    // Both forms encode spaces, quotes, brackets and the percent sign itself, so encoding twice
    // changes the text again. Only the component form also encodes the characters that structure a
    // URL, such as & = + # ? and /. Hex digits come out in lower case.
    const Case kCases[] = {
        {"a b&c", "a%20b&c", "a%20b%26c"},
        {"(x)", "%28x%29", "%28x%29"},
        {"k=v+w#f?q@h:p;s/t~_-.", "k=v+w#f?q@h:p;s/t~_-.", "k%3dv%2bw%23f%3fq%40h%3ap%3bs%2ft~_-."},
        {"%\"<>{}|\\^`!*'$,[]", "%25%22%3c%3e%7b%7d%7c%5c%5e%60%21%2a%27%24%2c%5b%5d",
         "%25%22%3c%3e%7b%7d%7c%5c%5e%60%21%2a%27%24%2c%5b%5d"},
        {"\xC3\xA9", "%c3%a9", "%c3%a9"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Common::URLEncode(c.in), c.url);
        EXPECT_EQ(Common::URLEncodeComponent(c.in), c.component);
    }
}

TEST(UrlTest, DecodeTable) {
    struct Case { std::string in, out; };
    // A plus becomes a space only after a literal question mark, so the one in the path stays. One
    // broken escape empties the whole result, which the caller cannot tell from empty input.
    const Case kCases[] = {
        {"/path+x?q=a+b%20c", "/path+x?q=a b c"},
        {"100%", ""},
        {"%G1", ""},
        {"%4", ""},
        {"%3F+", "?+"},  // a decoded question mark does not start the query
        {"%c3%A9", "\xC3\xA9"},
        {"", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Common::URLDecode(c.in), c.out);
    }
}

TEST(UrlTest, ComponentCannotAddParameters) {
    const std::string value = "a&admin=1+b#frag?x=%2F";
    const std::string url = "/join?name=" + Common::URLEncodeComponent(value) + "&room=1";
    const auto q = url.find('?');
    const std::string query = url.substr(q + 1);
    // Only the separators written into url may remain: one ampersand, and the equals signs after
    // name and room. The ones inside value must have been encoded.
    EXPECT_EQ(std::count(query.begin(), query.end(), '&'), 1);
    EXPECT_EQ(std::count(query.begin(), query.end(), '='), 2);
    // Skips the 5 characters of "name=" and stops before the ampersand, leaving just the encoded
    // value.
    const std::string encoded = query.substr(5, query.find('&') - 5);
    EXPECT_EQ(Common::URLDecode(encoded), value);
    EXPECT_EQ(Common::URLDecode(Common::URLEncodeComponent(AllBytes())), AllBytes());
}

// The high half of the byte comes first, as a lower-case digit.
TEST(UrlTest, Hexchar) {
    unsigned char high = 0, low = 0;
    Common::hexchar(0xC3, high, low);
    EXPECT_EQ(high, 'c');
    EXPECT_EQ(low, '3');
}

}  // namespace
