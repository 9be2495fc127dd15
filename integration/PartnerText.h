#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

// Small functions the partner integration shares: links, random texts and its error document
// (Base64url, HMAC and secret compares are in common/Crypto.h). Pure functions of their
// arguments and the configuration; any thread.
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

// count random bytes from the OpenSSL generator: lower-case hex with `hex`, else base64url.
std::string RandomText(std::size_t count, bool hex);

// Byte for byte, no case folding; an empty prefix always matches.
bool StartsWith(std::string_view text, std::string_view prefix);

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
