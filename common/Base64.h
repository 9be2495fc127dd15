#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Common {

// Standard Base64 (RFC 4648) with "=" padding, on one line.
std::string toBase64(std::string_view bytes);

// The bytes standard Base64 text stands for; nothing when the text is not well-formed Base64
// (a character outside the alphabet, a length that is not a multiple of 4, misplaced "=").
// Base64url callers map "-" to "+", "_" to "/" and pad first.
std::optional<std::string> fromBase64(std::string_view text);

}  // namespace Common
