#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

// Small functions the partner integration shares: links, encodings, secrets and its error
// document. Pure functions of their arguments and the configuration; any thread.
namespace Integration {

// Join tokens are 32 characters; a longer text is never looked up.
inline constexpr std::size_t kMaxJoinTokenBytes = 512;

// Unix time in seconds.
int64_t NowSeconds();

// Where partners and participants reach the server: PublicUrl of section Integration without
// trailing slashes when set; else Address of section Network when it carries a scheme; else
// "https://" + Address, with ":" + Port unless the port is 443.
std::string PublicBaseUrl();

// The text behind the public base URL when it begins with "/"; any other text unchanged.
std::string AbsolutePublicUrl(std::string_view text);

// Base64 in the URL-safe alphabet, without padding.
std::string Base64UrlEncode(std::string_view bytes);

// The 32 raw bytes of HMAC-SHA-256 over data keyed with key; empty when it cannot be made.
std::string HmacSha256(std::string_view key, std::string_view data);

// count random bytes from the OpenSSL generator: lower-case hex with `hex`, else base64url.
std::string RandomText(std::size_t count, bool hex);

// Byte for byte, no case folding; an empty prefix always matches.
bool StartsWith(std::string_view text, std::string_view prefix);

// Equal lengths, then every byte compared, in a time that does not depend on where the texts
// differ. For secrets and join tokens.
bool SecretEquals(std::string_view a, std::string_view b);

// Without the leading and trailing spaces, tabs, CRs and LFs.
std::string Trim(std::string_view text);

// The integration database's path: an absolute configured path as it is, a relative one below
// the main database's folder (unchanged when the main database has no folder), folded
// lexically.
std::string ResolveDatabasePath(std::string_view configured, std::string_view mainDbPath);

// True when a three-part signed token's claims mark it as issued for a service ("service" true
// or a non-empty "service_account"). Reads the claims only: the caller has checked the
// signature.
bool IsServiceJwt(std::string_view token);

// {"message":"...","result":N}, compact. A message that is not UTF-8 is written with U+FFFD in
// place of the bad bytes rather than failing.
std::string JsonError(int status, std::string_view message);

// Sets *status and answers JsonError of it.
std::string Refuse(int* status, int code, std::string_view message);

// Compact, keys in byte order; text that is not UTF-8 written with U+FFFD rather than failing.
std::string WriteJson(const nlohmann::json& doc);

}  // namespace Integration
