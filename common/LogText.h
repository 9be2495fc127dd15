#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Common {

// Outside text quoted in a log line is cut to this many bytes.
inline constexpr std::size_t kLogPreviewBytes = 256;

// Outside text made fit for one log line: at most `limit` bytes of the input are kept ("..."
// marks a cut), valid UTF-8 sequences pass unchanged, and control characters, DEL and bytes
// that are not valid UTF-8 become "\xNN", so a peer can neither break the line nor write raw
// bytes into the log file.
std::string EscapeForLog(std::string_view text, std::size_t limit = kLogPreviewBytes);

}  // namespace Common
