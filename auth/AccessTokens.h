#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Building blocks of the signed tokens (compact JSON Web Token form, HS256).
namespace Auth {

// The token-facing forms of the shared helpers in common/Crypto.h, which throw where those
// return nothing, so that a token is never signed or read past a failure.
// Base64url (RFC 4648 "-" and "_") without "=" padding: Common::Base64UrlEncode.
std::string Base64UrlEncode(std::string_view bytes);
// Common::Base64UrlDecode; throws std::runtime_error when the text is not Base64url. An empty
// text gives empty bytes.
std::string Base64UrlDecode(std::string_view text);
// 32 raw bytes of HMAC-SHA256 (Common::HmacSha256); throws std::runtime_error when the library
// cannot make it, so that no token goes out or is accepted with an empty signature.
std::string HmacSha256(std::string_view key, std::string_view data);
// Splits at every "." keeping empty pieces ("" gives one empty piece).
std::vector<std::string> SplitJwt(std::string_view text);
// Seconds since the epoch by the wall clock: the time base of tokens and of their rows.
int64_t NowSeconds();
// An access token's lifetime in seconds: Auth.JwtTtlSec (MV_JWT_TTL_SEC), a week when unset,
// never under a minute.
int64_t AccessTokenTtl();
// Common::ConstantTimeEqual: equal texts, compared without an early stop (CRYPTO_memcmp);
// different lengths are unequal.
bool SecretsEqual(std::string_view a, std::string_view b);

// Scopes of tokens and the scopes the server's own checks require.
inline constexpr std::string_view kScopeControl = "control";
inline constexpr std::string_view kScopeMedia = "media";
inline constexpr std::string_view kScopeBlob = "blob";
inline constexpr std::string_view kScopeApi = "api";

}  // namespace Auth
