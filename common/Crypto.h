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

// The 32 raw bytes of HMAC-SHA-256 over data keyed with key (any length, empty too); empty
// when the library cannot make it.
std::string HmacSha256(std::string_view key, std::string_view data);

// Whether a and b hold the same bytes, compared with CRYPTO_memcmp (no early stop). Texts of
// different lengths are unequal (only the length shows in the time taken); two empty texts are
// equal. For secrets, tokens, MACs and keys.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace Common
