#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The cryptography of a web push delivery: the aes128gcm message encryption for one browser
// subscription (ECDH on P-256, HKDF-SHA-256, AES-128-GCM) and the "vapid" Authorization value
// (an ES256-signed JWT naming the push service's origin). Pure functions over OpenSSL: every
// key and context is made and released within the call, so any thread may use them.
namespace Processor::PushCrypto {

using Bytes = std::vector<uint8_t>;

// Base64url without "=" fill (Common::Base64UrlEncode).
std::string Base64UrlEncode(const Bytes& bytes);
std::string Base64UrlEncode(std::string_view bytes);
// Subscription keys as browsers and push libraries write them: accepts both alphabets ('-' or
// '+', '_' or '/'), stops at the first "=", skips any other character (line breaks, spaces) and
// ignores bits past the last whole byte, then decodes with Common::Base64UrlDecode. Never
// fails; bad input gives fewer or other bytes, which the key checks then refuse.
Bytes Base64UrlDecode(std::string_view text);

// HKDF with HMAC-SHA-256: extract, and the first block of expand cut to length (at most 32).
Bytes HkdfExtract(const Bytes& salt, const Bytes& ikm);
Bytes HkdfExpand(const Bytes& prk, const Bytes& info, size_t length);

// The body of one push message: salt, record size 4096, key id (the sender's ephemeral public
// key) and the one record holding the payload, its 0x02 delimiter and the tag. n + 103 bytes.
constexpr size_t kBodyOverhead = 103;
// Push services accept bodies of at most 4096 bytes, so a payload may have this many.
constexpr size_t kMaxBodyBytes = 4096;
constexpr size_t kMaxPayloadBytes = kMaxBodyBytes - kBodyOverhead;

// Encrypts payload for the subscription's keys (p256dh: the browser's uncompressed P-256
// public key; auth: its secret; both read by Base64UrlDecode above). False, and out untouched,
// on keys that do not decode to a 65-byte point or an empty secret, on a payload longer than
// kMaxPayloadBytes, or
// on any failure of the library.
bool Encrypt(std::string_view p256dh, std::string_view auth, std::string_view payload, Bytes& out);

// The same with the ephemeral private key (32-byte scalar) and salt given, so that published
// examples can be reproduced; Encrypt draws both at random.
bool EncryptWith(std::string_view p256dh, std::string_view auth, std::string_view payload,
                 const Bytes& senderPrivate, const Bytes& salt, Bytes& out);

// The public point (uncompressed, 65 bytes) of a P-256 private scalar; empty when the scalar is
// no usable key.
Bytes PublicKeyOf(const Bytes& privateScalar);

// The VAPID token parts. audience: scheme "://" host of the endpoint; subject as given.
// Returns "<header>.<claims>.<signature>" signed with ES256 under privateScalar, or empty when
// the key is unusable or signing fails. Throws only when subject is not valid UTF-8.
std::string SignVapidToken(const Bytes& privateScalar, std::string_view audience, int64_t expires,
                           std::string_view subject);

// The subject as a URI: "mailto:", "https://" and "http://" ones unchanged (after trimming),
// a bare address gets "mailto:", anything else becomes fallback.
std::string NormaliseSubject(std::string_view subject, std::string_view fallback);

}  // namespace Processor::PushCrypto
