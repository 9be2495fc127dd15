#pragma once

namespace rtc::impl {

// Puts OpenSSL under libsrtp2's AES counter mode and HMAC-SHA1 (the primitives of
// SRTP_AES128_CM_SHA1_80 and of key derivation) and AES-128-GCM (SRTP_AEAD_AES_128_GCM), all
// with 128-bit keys. Debian builds libsrtp2 on NSS, which opens a fresh crypto context for
// every packet; OpenSSL keeps one context per stream: about a quarter of the cost per
// protected packet for the counter mode profile.
//
// Goes through libsrtp2's own replacement calls, which run the library's test vectors and ours
// on the new primitives first and keep the built-in ones when any fails. Call once, after
// srtp_init() and before the first session: sessions keep the primitives they were created
// with. True when all three are in place.
bool UseOpenSslSrtpCrypto();

}  // namespace rtc::impl
