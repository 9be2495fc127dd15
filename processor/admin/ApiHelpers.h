#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Small functions the administration API's handlers share. Pure functions of their arguments and
// the configuration; any thread.
namespace Processor::AdminHelpers {

// Without the leading and trailing spaces, tabs, CRs and LFs.
std::string Trim(std::string_view text);

// Byte for byte, no case folding; an empty prefix always matches.
bool StartsWith(std::string_view text, std::string_view prefix);

// The address check of invitations and recovery mails (callers trim and lower-case first):
// 1..254 bytes; no CR, LF, "<" or ">"; exactly one "@", not the first byte; at least two bytes
// after it; a "." from the second byte after the "@" on.
bool IsValidEmail(std::string_view address);

// "&", "<", ">", '"' and "'" as HTML entities; every other byte unchanged.
std::string HtmlEscape(std::string_view text);

// SHA-256 as 64 lower-case hex digits; empty when the digest cannot be made.
std::string Sha256Hex(std::string_view data);

// Where users reach the server, for links in mails: PublicUrl of section Integration without
// trailing slashes when set; else Address of section Network when it carries a scheme; else
// "https://" + Address, with ":" + Port unless the port is 443.
std::string PublicBaseUrl();

// {"message":"...","result":N}, compact. A message that is not UTF-8 is written with U+FFFD in
// place of the bad bytes rather than failing.
std::string JsonError(int result, std::string_view message);

// JsonError's document, with `code` written to `status` first.
std::string Reply(int* status, int code, std::string_view message);

// A reply document, compact; text that is not UTF-8 gets U+FFFD rather than an exception.
std::string Dump(const nlohmann::json& doc);

}  // namespace Processor::AdminHelpers
