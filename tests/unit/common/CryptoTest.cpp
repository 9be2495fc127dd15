/*
 * Checks HMAC-SHA256, base64 and constant-time comparison against fixed tables of inputs and
 * expected results. Each test walks its table in one loop, with SCOPED_TRACE naming the row in any
 * failure message. The two base64 decoders are held to different rules: Base64UrlDecode refuses
 * the standard alphabet, whitespace and leftover bits that Base64DecodeLenient takes. Several
 * malformed texts stand in both tables, so a change that blurs the two shows up here.
 */
#include "common/Crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "common/Hex.h"

namespace {

std::string ToHex(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        // Plain char may be signed, and then 0xaa would shift to a negative index into kHexLower.
        // As unsigned char it gives 10 and 10, so "aa".
        const auto b = static_cast<unsigned char>(c);
        out += Common::kHexLower[b >> 4];
        out += Common::kHexLower[b & 0x0f];
    }
    return out;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Both ends are included: Counting(1, 25) gives the 25 bytes 0x01 to 0x19.
std::string Counting(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += static_cast<char>(i);
    return out;
}

TEST(CryptoTest, HmacSha256MatchesPublishedVectors) {
    struct Case {
        const char* name;
        std::string key;
        std::string data;
        const char* mac;
    };
    // The keys lie on both sides of SHA-256's 64-byte block. HMAC fills a shorter key up with zero
    // bytes, while the 131-byte keys are hashed first, so the two kinds take different paths.
    const Case cases[] = {
        {"short key", Repeat('\x0b', 20), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"key shorter than the output", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"binary data", Repeat('\xaa', 20), Repeat('\xdd', 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"counting key", Counting(1, 25), Repeat('\xcd', 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"key longer than a block", Repeat('\xaa', 131),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"key and data longer than a block", Repeat('\xaa', 131),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"empty key and data", "", "",
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // HmacSha256 gives raw bytes, so its 32 bytes become 64 lowercase digits before they meet
        // the expected text.
        EXPECT_EQ(ToHex(Common::HmacSha256(c.key, c.data)), c.mac);
    }
}

TEST(CryptoTest, Base64UrlEncodesAndDecodesTheStandardVectors) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    // The lengths cover each remainder modulo 3: one byte left over gives two characters, two give
    // three, and no fill is written. The bytes fb ff split into 62, 63 and 60, hence "-_8". The
    // zero bytes need an explicit length, as a bare literal would end at its first nul.
    const Case cases[] = {
        {"", ""},           {"f", "Zg"},           {"fo", "Zm8"},
        {"foo", "Zm9v"},    {"foob", "Zm9vYg"},    {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8"},  // the two characters that differ from standard Base64
        {"\xfb\xff\xbf", "-_-_"},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Common::Base64UrlEncode(c.bytes), c.text);
        const auto decoded = Common::Base64UrlDecode(c.text);
        // Stops the test before the next line would dereference an empty optional.
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.bytes);
    }
}

TEST(CryptoTest, Base64UrlDecodeAcceptsPaddingAndRefusesMalformedText) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> bytes;
    };
    // A fifth character, as in "Zm9vY", carries six bits and can't make a byte. "Zh" holds the
    // byte for "f" plus the four bits 0001; since those aren't zero it is refused, where "Zg"
    // leaves 0000 and passes. Without that rule, several texts would decode to the same bytes.
    const Case cases[] = {
        {"padded to four", "Zg==", "f"},
        {"padded, one fill", "Zm8=", "fo"},
        {"single character over", "Zm9vY", std::nullopt},
        {"standard alphabet plus", "+_8", std::nullopt},
        {"standard alphabet slash", "-/8", std::nullopt},
        {"line break", "Zm9v\nYg", std::nullopt},
        {"space", "Zm9v Yg", std::nullopt},
        {"fill in the middle", "Zg==Zm9v", std::nullopt},
        {"fill short of four", "Zg=", std::nullopt},
        {"three fills", "Z===", std::nullopt},
        {"only fill", "====", std::nullopt},
        {"character after fill", "Zm8=A", std::nullopt},
        {"bits past the last byte", "Zh", std::nullopt},
        {"bits past the last two bytes", "Zm9", std::nullopt},
        {"nul byte", std::string("Zm\0v", 4), std::nullopt},
        {"high byte", "Zm\xc3\xa9", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares optionals, so a refusal (nullopt) differs from a successful decode to an empty
        // string.
        EXPECT_EQ(Common::Base64UrlDecode(c.text), c.bytes);
    }
}

// A key an administrator pastes in is read as a browser reads it: either alphabet, padded or
// not, wrapped; what a browser refuses is refused too.
TEST(CryptoTest, Base64DecodeLenientReadsKeysAsABrowserDoes) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> bytes;
    };
    // Whitespace doesn't count towards the length: the wrapped row comes down to "Zm9vYmFy", eight
    // characters. Fill may be left out, but where it is present it must complete a group of four,
    // so "-_8" is read and "Zg=" is refused.
    const Case cases[] = {
        {"URL-safe, unpadded", "-_8", std::string("\xfb\xff", 2)},
        {"standard, padded", "+/8=", std::string("\xfb\xff", 2)},
        {"the alphabets mixed", "+_-/", std::string("\xfb\xff\xbf", 3)},
        {"wrapped and indented", " Zm9v\r\n\tYmFy\n", "foobar"},
        {"two fills", "Zg==", "f"},
        {"bits past the last byte dropped", "Zh", "f"},
        {"empty", "", ""},
        {"fill on a length short of four", "Zg=", std::nullopt},
        {"three fills", "Z===", std::nullopt},
        {"fill in the middle", "Zg==Zm9v", std::nullopt},
        {"single character over", "Zm9vY", std::nullopt},
        {"a character of neither alphabet", "Zm9v.Yg", std::nullopt},
        {"high byte", "Zm\xc3\xa9", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Common::Base64DecodeLenient(c.text), c.bytes);
    }
}

TEST(CryptoTest, ConstantTimeEqualComparesWholeTexts) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    // The prefix pair appears in both orders, so a length difference must count whichever side is
    // longer. The last pair differs after a nul byte, which a C-string comparison would miss.
    const Case cases[] = {
        {"secret", "secret", true},   {"secret", "secreT", false}, {"secret", "secret1", false},
        {"secret1", "secret", false}, {"", "", true},              {"", "x", false},
        {"x", "", false},             {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(Common::ConstantTimeEqual(c.a, c.b), c.equal);
    }
}

}  // namespace
