/*
 * Encrypts web push payloads for one browser and signs the token that identifies the sending
 * server. Encrypt and EncryptWith differ only in where the sender key and salt come from; both end
 * in EncryptWithKey, which runs ECDH, two rounds of HKDF and then AES-GCM, and hands over the body
 * only when every step has worked. SignVapidToken is a separate path that shares only the key
 * building. OpenSSL objects sit in owning pointers, so the early returns release them.
 */
#include "processor/notify/PushCrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "common/Crypto.h"

namespace Processor::PushCrypto {
namespace {

// An uncompressed P-256 point: one format byte and two 32-byte coordinates.
constexpr size_t kPointBytes = 65;
constexpr size_t kSaltBytes = 16;
// Written into the body header. kMaxPayloadBytes keeps the whole body within this size, so one
// record is enough.
constexpr uint32_t kRecordSize = 4096;
// The algorithm named here must match the signing in SignVapidToken: ECDSA on P-256 over SHA-256.
constexpr std::string_view kJwtHeader = R"({"typ":"JWT","alg":"ES256"})";

// The free function is a template argument, so the deleter has no state and can be
// default-constructed with each pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Borrows the vector's memory: the view is valid only while the vector lives and is not resized.
std::string_view View(const Bytes& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}


// A P-256 key from its parts: the public point alone, or with the private scalar.
PKey KeyFromParts(const Bytes& pub, const BIGNUM* priv) {
    // The builder refers to pub and priv without copying them, so both must stay alive until
    // OSSL_PARAM_BLD_to_param has run.
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                          pub.size()) ||
        (priv && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv)))
        return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    // The selection must follow priv: asking for a key pair makes OpenSSL take in the private
    // scalar, which signing and ECDH on our side need.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) <= 0)
        return nullptr;
    return PKey(key);
}

// The key pair of a private scalar, its public point computed; null when the scalar is not in
// [1, order - 1].
PKey KeyFromScalar(const Bytes& scalar, Bytes* pubOut) {
    if (scalar.empty()) return nullptr;
    Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    // The scalar is read as a big-endian number.
    Bignum d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    if (!group || !d || BN_is_zero(d.get()) ||
        BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return nullptr;
    Point point(EC_POINT_new(group.get()));
    // With only the first scalar given, this multiplies the curve's generator, which yields the
    // public point for d.
    if (!point || !EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr))
        return nullptr;
    Bytes pub(kPointBytes);
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(),
                           pub.size(), nullptr) != kPointBytes)
        return nullptr;
    PKey key = KeyFromParts(pub, d.get());
    // Moved only after KeyFromParts has finished with pub, and only on success, so the caller's
    // buffer is unchanged on failure.
    if (key && pubOut) *pubOut = std::move(pub);
    return key;
}

// Gives an empty result on failure; EncryptWithKey checks for exactly 65 bytes.
Bytes PublicPoint(EVP_PKEY* key) {
    Bytes pub(kPointBytes);
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(),
                                        &len) != 1)
        return {};
    pub.resize(len);
    return pub;
}

// The first derive call only asks for the length, the second writes the secret. Both keys must be
// on the same curve. An empty result means failure.
Bytes Derive(EVP_PKEY* own, EVP_PKEY* peer) {
    PKeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0 || len == 0)
        return {};
    Bytes secret(len);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) <= 0) return {};
    secret.resize(len);
    return secret;
}

// Builds an HKDF info string: the label, a zero byte, then the parts in order. For "WebPush: info"
// with two public keys that is 13 + 1 + 65 + 65 = 144 bytes. The order is part of the format, so
// swapping parts gives the browser a different key.
Bytes Concat(std::string_view label, std::initializer_list<const Bytes*> parts) {
    Bytes out(label.begin(), label.end());
    out.push_back(0);
    for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// Appends one encrypted record to out, which already holds the body header. The key must be 16
// bytes and the nonce 12, the default for GCM, as no other length is set. On failure out may be
// left enlarged and partly written, so the caller works on a local buffer.
bool SealRecord(const Bytes& key, const Bytes& nonce, std::string_view payload, Bytes& out) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1)
        return false;
    const size_t start = out.size();
    // GCM output is as long as its input, so the record takes the payload, one delimiter byte and
    // a 16-byte tag: 10 bytes become 27.
    out.resize(start + payload.size() + 1 + 16);
    // Taken after the resize, which may move the vector's memory.
    uint8_t* p = out.data() + start;
    int len = 0;
    int total = 0;
    // For an empty payload len stays 0 and the record holds only the delimiter and tag.
    if (!payload.empty() &&
        EVP_EncryptUpdate(ctx.get(), p, &len, reinterpret_cast<const uint8_t*>(payload.data()),
                          static_cast<int>(payload.size())) != 1)
        return false;
    total += len;
    const uint8_t delimiter = 0x02;  // the last (and only) record
    if (EVP_EncryptUpdate(ctx.get(), p + total, &len, &delimiter, 1) != 1) return false;
    total += len;
    if (EVP_EncryptFinal_ex(ctx.get(), p + total, &len) != 1) return false;
    total += len;
    // The tag exists only after EVP_EncryptFinal_ex, so it must be fetched last.
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, p + total) == 1;
}

bool EncryptWithKey(std::string_view p256dh, std::string_view auth, std::string_view payload,
                    EVP_PKEY* sender, const Bytes& salt, Bytes& out) {
    const Bytes uaPublic = Base64UrlDecode(p256dh);
    const Bytes authSecret = Base64UrlDecode(auth);
    // Checked before any key work. A wrong-sized key is also how badly encoded subscription text
    // shows up, since the decoder reports no errors.
    if (uaPublic.size() != kPointBytes || authSecret.empty() || salt.size() != kSaltBytes ||
        payload.size() > kMaxPayloadBytes)
        return false;
    // The browser's point comes from outside; a null key here means OpenSSL did not accept it.
    PKey peer = KeyFromParts(uaPublic, nullptr);
    if (!peer) return false;
    const Bytes ecdhSecret = Derive(sender, peer.get());
    const Bytes asPublic = PublicPoint(sender);
    if (ecdhSecret.empty() || asPublic.size() != kPointBytes) return false;

    // Two rounds: the first mixes the browser's auth secret into the ECDH result and binds both
    // public keys, the browser's first. The second adds the salt and yields the content key and
    // the nonce. The browser repeats these steps, so labels, order and lengths must stay exactly
    // as they are.
    const Bytes prkKey = HkdfExtract(authSecret, ecdhSecret);
    const Bytes ikm = HkdfExpand(prkKey, Concat("WebPush: info", {&uaPublic, &asPublic}), 32);
    const Bytes prk = HkdfExtract(salt, ikm);
    const Bytes cek = HkdfExpand(prk, Concat("Content-Encoding: aes128gcm", {}), 16);
    const Bytes nonce = HkdfExpand(prk, Concat("Content-Encoding: nonce", {}), 12);
    if (cek.size() != 16 || nonce.size() != 12) return false;

    // The header takes 16 bytes of salt, 4 of record size, 1 of key length and 65 of key, 86 in
    // all; delimiter and tag add 17, which makes kBodyOverhead 103.
    Bytes body(salt);
    // Big-endian: 4096 goes out as 00 00 10 00.
    body.push_back(static_cast<uint8_t>(kRecordSize >> 24));
    body.push_back(static_cast<uint8_t>(kRecordSize >> 16));
    body.push_back(static_cast<uint8_t>(kRecordSize >> 8));
    body.push_back(static_cast<uint8_t>(kRecordSize));
    body.push_back(static_cast<uint8_t>(asPublic.size()));
    body.insert(body.end(), asPublic.begin(), asPublic.end());
    if (!SealRecord(cek, nonce, payload, body)) return false;
    out = std::move(body);
    return true;
}

Bytes Hmac(const Bytes& key, const Bytes& data) {
    const std::string mac = Common::HmacSha256(View(key), View(data));
    return Bytes(mac.begin(), mac.end());
}

// A fixed set of characters, so unlike std::isspace the result does not depend on the locale and
// negative char values are no problem.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string Base64UrlEncode(const Bytes& bytes) { return Common::Base64UrlEncode(View(bytes)); }

std::string Base64UrlEncode(std::string_view bytes) { return Common::Base64UrlEncode(bytes); }

Bytes Base64UrlDecode(std::string_view text) {
    // The canonical text of what the lenient reading keeps, for the strict decoder.
    std::string canonical;
    canonical.reserve(text.size());
    for (const char c : text) {
        if (c == '=') break;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_') {
            canonical.push_back(c);
        } else if (c == '+') {
            canonical.push_back('-');
        } else if (c == '/') {
            canonical.push_back('_');
        }
    }
    // A lone character past the last group holds no whole byte; the bits past the last whole
    // byte of a shorter group are cleared.
    if (canonical.size() % 4 == 1) canonical.pop_back();
    // Two left-over characters carry 12 bits for one byte, so the low 4 are cleared; three carry
    // 18 bits for two bytes, so the low 2 are. For example "QR" becomes "QQ" and decodes to the
    // single byte 0x41. The lookup always succeeds, as only alphabet characters were kept.
    if (const size_t rest = canonical.size() % 4; rest != 0) {
        static constexpr std::string_view kAlphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        const size_t value = kAlphabet.find(canonical.back());
        canonical.back() = kAlphabet[value & (rest == 2 ? 0x30 : 0x3C)];
    }
    const auto bytes = Common::Base64UrlDecode(canonical);
    return bytes ? Bytes(bytes->begin(), bytes->end()) : Bytes{};
}

// The salt is the HMAC key and the input material is the message; swapping them gives a different
// result.
Bytes HkdfExtract(const Bytes& salt, const Bytes& ikm) { return Hmac(salt, ikm); }

Bytes HkdfExpand(const Bytes& prk, const Bytes& info, size_t length) {
    Bytes input(info);
    // The counter byte of the first HKDF block. With no second block, a length above 32 would
    // return only 32 bytes.
    input.push_back(0x01);
    Bytes block = Hmac(prk, input);
    if (block.size() > length) block.resize(length);
    return block;
}

bool Encrypt(std::string_view p256dh, std::string_view auth, std::string_view payload, Bytes& out) {
    // A new key pair and salt for every message, so content key and nonce differ each time;
    // AES-GCM loses its protection when the same pair encrypts two payloads.
    PKey sender(EVP_EC_gen("P-256"));
    Bytes salt(kSaltBytes);
    if (!sender || RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return false;
    return EncryptWithKey(p256dh, auth, payload, sender.get(), salt, out);
}

// The same inputs always give the same body, so one private key and salt should not be used for
// two different payloads.
bool EncryptWith(std::string_view p256dh, std::string_view auth, std::string_view payload,
                 const Bytes& senderPrivate, const Bytes& salt, Bytes& out) {
    PKey sender = KeyFromScalar(senderPrivate, nullptr);
    return sender && EncryptWithKey(p256dh, auth, payload, sender.get(), salt, out);
}

Bytes PublicKeyOf(const Bytes& privateScalar) {
    Bytes pub;
    return KeyFromScalar(privateScalar, &pub) ? pub : Bytes{};
}

std::string SignVapidToken(const Bytes& privateScalar, std::string_view audience, int64_t expires,
                           std::string_view subject) {
    PKey key = KeyFromScalar(privateScalar, nullptr);
    if (!key) return {};
    // nlohmann sorts object keys, so the claims come out as aud, exp, sub; exp stays a number. The
    // signature covers the encoded text, not the JSON, so that text must be returned unchanged.
    nlohmann::json claims = {{"aud", audience}, {"exp", expires}, {"sub", subject}};
    const std::string signingInput =
        Common::Base64UrlEncode(kJwtHeader) + "." + Common::Base64UrlEncode(claims.dump());

    MdCtx md(EVP_MD_CTX_new());
    size_t derLen = 0;
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &derLen,
                       reinterpret_cast<const uint8_t*>(signingInput.data()),
                       signingInput.size()) != 1)
        return {};
    Bytes der(derLen);
    if (EVP_DigestSign(md.get(), der.data(), &derLen,
                       reinterpret_cast<const uint8_t*>(signingInput.data()),
                       signingInput.size()) != 1)
        return {};
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
    const uint8_t* p = der.data();
    EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
    if (!sig) return {};
    // A JWT wants r and s as two fixed 32-byte numbers, while OpenSSL gives DER with variable
    // lengths. BN_bn2binpad adds leading zeros, so a value that fits 31 bytes still fills its 32.
    Bytes raw(64);
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32)
        return {};
    return signingInput + "." + Common::Base64UrlEncode(View(raw));
}

std::string NormaliseSubject(std::string_view subject, std::string_view fallback) {
    while (!subject.empty() && IsSpace(subject.front())) subject.remove_prefix(1);
    while (!subject.empty() && IsSpace(subject.back())) subject.remove_suffix(1);
    for (std::string_view scheme : {"mailto:", "https://", "http://"}) {
        if (subject.substr(0, scheme.size()) == scheme) return std::string(subject);
    }
    if (subject.find('@') != std::string_view::npos) return "mailto:" + std::string(subject);
    return std::string(fallback);
}

}  // namespace Processor::PushCrypto
