/*
 * Checks the encryption of web push messages, the signing of VAPID tokens, and the base64url and
 * subject helpers beside them. EncryptWith takes the sender's key and the salt from the caller, so
 * its output can be compared byte for byte with a known example. Encrypt takes neither, so its
 * tests look at sizes, fixed header bytes and the differences between two runs. Tokens are
 * verified here with OpenSSL directly, apart from the code that signed them. The constants of the
 * example also serve the other tests as valid keys.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <string>

#include "processor/notify/PushCrypto.h"

#include "common/Crypto.h"

namespace {

namespace PC = Processor::PushCrypto;
using PC::Bytes;

// A text that can't be decoded becomes empty bytes instead of an error, so a mistyped constant
// shows up later as a failed comparison or a refused key.
Bytes Decode(std::string_view text) {
    const auto bytes = Common::Base64UrlDecode(text);
    return bytes ? Bytes(bytes->begin(), bytes->end()) : Bytes{};
}

std::string Encode(const Bytes& bytes) {
    return Common::Base64UrlEncode(std::string(bytes.begin(), bytes.end()));
}

// The worked example of the aes128gcm message encryption for web push.
constexpr const char* kPlaintext = "When I grow up, I want to be a watermelon";
constexpr const char* kSenderPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
constexpr const char* kSenderPublic =
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
constexpr const char* kUaPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr const char* kAuth = "BTBZMqHH6r4Tts7J_aSIgg";
constexpr const char* kSalt = "DGv6ra1nlYgDCS1FRnbzlw";
// The body opens with the salt, which is why its first characters equal kSalt. Then come the
// record size, the length of the sender's public key, that key, and the ciphertext.
constexpr const char* kBody =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS"
    "6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qu"
    "lcy4a-fN";

TEST(PushCryptoTest, PublishedExampleEncryptsToTheSameBytes) {
    Bytes out;
    ASSERT_TRUE(PC::EncryptWith(kUaPublic, kAuth, kPlaintext, Decode(kSenderPrivate),
                                Decode(kSalt), out));
    EXPECT_EQ(Encode(out), kBody);
    EXPECT_EQ(Encode(PC::PublicKeyOf(Decode(kSenderPrivate))),
              kSenderPublic);
}

TEST(PushCryptoTest, Base64UrlRoundTripsAndDecodesLeniently) {
    struct Case {
        const char* name;
        std::string text;
        std::string bytes;
    };
    // In "_w" the characters stand for 63 and 48, in bits 111111 110000: the first eight make 0xff
    // and the four left over are dropped. "+/8=" gives the same bytes as "-_8", so both alphabets
    // are read. Decoding ends at the first "=", so the QUJD after it, which alone would give
    // "ABC", is ignored.
    const Case cases[] = {
        {"empty", "", ""},
        {"one byte, two characters", "_w", "\xff"},
        {"two bytes, three characters", "-_8", "\xfb\xff"},
        {"standard alphabet", "+/8=", "\xfb\xff"},
        {"stops at fill", "QQ==QUJD", "A"},
        {"skips line breaks and spaces", "QU\nJD ", "ABC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes decoded = PC::Base64UrlDecode(c.text);
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.bytes);
    }
    // The encoder adds no fill: two bytes give three characters, and one byte gives two.
    EXPECT_EQ(PC::Base64UrlEncode(std::string_view("\xfb\xff")), "-_8");
    EXPECT_EQ(PC::Base64UrlEncode(std::string_view("A")), "QQ");
}

TEST(PushCryptoTest, EncryptRefusesBadKeysAndOversizedPayloads) {
    const std::string padded = std::string(kUaPublic) + "=";  // 65 bytes whatever the fill
    const std::string shortKey = std::string(kUaPublic).substr(0, 84);  // 63 bytes
    std::string offCurve = std::string(kUaPublic);
    // The choice between A and B makes sure the character really changes. Character 10 carries
    // bits 60 to 65 of the point, which lie in its x coordinate, so the length stays right while x
    // and y no longer fit the curve.
    offCurve[10] = offCurve[10] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        std::string p256dh;
        std::string auth;
        size_t payload;
        bool ok;
    };
    const Case cases[] = {
        {"valid", kUaPublic, kAuth, 10, true},
        {"fill on the key", padded, kAuth, 10, true},
        {"any non-empty secret", kUaPublic, "AQ", 10, true},
        {"empty payload", kUaPublic, kAuth, 0, true},
        {"largest payload", kUaPublic, kAuth, PC::kMaxPayloadBytes, true},
        {"payload too large for one record", kUaPublic, kAuth, PC::kMaxPayloadBytes + 1, false},
        {"short key", shortKey, kAuth, 10, false},
        {"point off the curve", offCurve, kAuth, 10, false},
        {"empty secret", kUaPublic, "", 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting with contents shows both sides of the contract: success replaces them, as the
        // size is then exactly payload plus overhead, and a refusal leaves the three bytes as they
        // were.
        Bytes out{1, 2, 3};
        EXPECT_EQ(PC::Encrypt(c.p256dh, c.auth, std::string(c.payload, 'x'), out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out.size(), c.payload + PC::kBodyOverhead);
            EXPECT_LE(out.size(), PC::kMaxBodyBytes);
        } else {
            EXPECT_EQ(out, (Bytes{1, 2, 3}));
        }
    }
}

TEST(PushCryptoTest, EveryEncryptionIsFresh) {
    Bytes a, b;
    ASSERT_TRUE(PC::Encrypt(kUaPublic, kAuth, kPlaintext, a));
    ASSERT_TRUE(PC::Encrypt(kUaPublic, kAuth, kPlaintext, b));
    EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));  // salt
    // Bytes 21 to 85 hold the sender's public key, 65 bytes, so a difference here means that each
    // message got a key pair of its own.
    EXPECT_NE(Bytes(a.begin() + 21, a.begin() + 86), Bytes(b.begin() + 21, b.begin() + 86));
    // These five bytes don't vary: the record size as a big-endian number, 0x00001000 or 4096, and
    // then the key length, 65.
    EXPECT_EQ(Bytes(a.begin() + 16, a.begin() + 21), (Bytes{0, 0, 0x10, 0, 65}));
}

// Verifies an ES256 JWT with the public point, the way a push service does.
bool VerifyEs256(const std::string& token, const Bytes& publicPoint) {
    // The signature follows the last dot. What was signed is the text before it, with header and
    // claims still in base64url, so that part must not be decoded before the check.
    const size_t dot = token.rfind('.');
    const std::string input = token.substr(0, dot);
    const Bytes raw = Decode(token.substr(dot + 1));
    // An ES256 signature in a JWT is r followed by s, 32 bytes each, with no framing. The length
    // has to be checked before the two reads at fixed offsets.
    if (raw.size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free releases them too. The
    // detour is needed because EVP_DigestVerify expects the signature in DER, not as r and s side
    // by side.
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr),
                   BN_bin2bn(raw.data() + 32, 32, nullptr));
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, so it has to be released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);

    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(),
                                     publicPoint.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(kctx);
    EVP_PKEY_fromdata(kctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok =
        key && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(md, der, derLen, reinterpret_cast<const unsigned char*>(input.data()),
                         input.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(kctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    OPENSSL_free(der);
    return ok;
}

TEST(PushCryptoTest, VapidTokenIsSignedWithTheConfiguredKey) {
    const Bytes key = Decode(kSenderPrivate);
    const std::string token =
        PC::SignVapidToken(key, "https://push.example.net", 1700003600, "mailto:ops@example.org");
    ASSERT_FALSE(token.empty());
    const size_t first = token.find('.');
    const size_t last = token.rfind('.');
    const Bytes header = Decode(token.substr(0, first));
    const Bytes claims = Decode(token.substr(first + 1, last - first - 1));
    // The texts are compared exactly, so the order of members counts. aud, exp, sub is the sorted
    // order nlohmann::json gives by default, but typ before alg is not.
    EXPECT_EQ(std::string(header.begin(), header.end()), R"({"typ":"JWT","alg":"ES256"})");
    EXPECT_EQ(
        std::string(claims.begin(), claims.end()),
        R"({"aud":"https://push.example.net","exp":1700003600,"sub":"mailto:ops@example.org"})");
    // 64 bytes are 512 bits, and 512 / 6 is 85.3, so the signature takes 86 characters without
    // fill.
    EXPECT_EQ(token.size() - last - 1, 86u);
    EXPECT_TRUE(VerifyEs256(token, Decode(kSenderPublic)));
    EXPECT_FALSE(VerifyEs256(token, Decode(kUaPublic)));

    EXPECT_EQ(PC::SignVapidToken({}, "https://a.example", 1, "mailto:x@y"), "");
    EXPECT_EQ(PC::SignVapidToken(Bytes(32, 0), "https://a.example", 1, "mailto:x@y"), "");
    // 32 bytes of 0xff are larger than the order of the P-256 group and so can't be a private key.
    // The answer is an empty token, not an exception.
    EXPECT_EQ(PC::SignVapidToken(Bytes(32, 0xff), "https://a.example", 1, "mailto:x@y"), "");
    // nlohmann::json refuses to serialise text that is not UTF-8, and the exception reaches the
    // caller, who therefore has two kinds of failure to handle.
    EXPECT_THROW(PC::SignVapidToken(key, "https://a.example", 1, "\xff"),
                 nlohmann::json::exception);
}

TEST(PushCryptoTest, SubjectBecomesAContactUri) {
    const char* fallback = "mailto:admin@example.com";
    const std::pair<const char*, const char*> cases[] = {
        {"  ops@example.org ", "mailto:ops@example.org"},
        {"mailto:ops@example.org", "mailto:ops@example.org"},
        {"https://example.org/contact", "https://example.org/contact"},
        {"http://example.org", "http://example.org"},
        {"HTTPS://example.org", fallback},
        {"nobody", fallback},
        {"", fallback},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(PC::NormaliseSubject(in, fallback), out);
    }
}

}  // namespace
