#pragma once

#include <optional>
#include <string>
#include <string_view>

// The small cryptographic helpers every layer shares: Base64url, HMAC-SHA-256 and a
// constant-time compare. Pure functions over OpenSSL; any thread.
//
// Failure rule: nothing here throws. A text that is not well-formed Base64url decodes to
// nothing; an HMAC the library cannot make is an empty result. A caller that signs must refuse
// an empty MAC rather than send or compare it.
namespace Common {

// Base64url (RFC 4648 section 5: "-" and "_"), without "=" padding.
std::string Base64UrlEncode(std::string_view bytes);

// The bytes a Base64url text stands for. Strict: only the URL-safe alphabet (no "+", "/",
// spaces or line breaks), "=" only as padding to a multiple of four at the very end, no length
// that leaves a single character over, and no set bits past the last whole byte (the canonical
// form). Anything else gives nothing. An empty text gives empty bytes.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// The bytes of a Base64 text read as leniently as a browser reads a key it is given (the
// forgiving Base64 decode of the HTML standard, over both alphabets): ASCII white space is
// skipped, "+" and "-" both stand for 62 and "/" and "_" for 63, one or two "=" may end a text
// whose length (white space left out) is a multiple of four, and bits past the last whole byte
// are dropped. Nothing for any other character, an "=" anywhere else, or a length that leaves a
// single character over. For keys an administrator pastes in (VAPID keys), which come in either
// alphabet, padded or not, and wrapped.
std::optional<std::string> Base64DecodeLenient(std::string_view text);

// The 32 raw bytes of HMAC-SHA-256 over data keyed with key (any length, empty too); empty
// when the library cannot make it.
std::string HmacSha256(std::string_view key, std::string_view data);

// Whether a and b hold the same bytes, compared with CRYPTO_memcmp (no early stop). Texts of
// different lengths are unequal (only the length shows in the time taken); two empty texts are
// equal. For secrets, tokens, MACs and keys.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace Common
