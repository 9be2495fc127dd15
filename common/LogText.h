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

// Every message the loggers write is cut to this many bytes after escaping, whatever its
// arguments, so that no input can write a line longer than this plus its prefix.
inline constexpr std::size_t kLogLineBytes = 4096;
// What ends a message that was cut.
inline constexpr std::string_view kLogCutMark = "...[cut]";

// Whether a message can be written as it is: no control character, DEL or invalid UTF-8, and
// no longer than kLogLineBytes.
bool IsLogLineSafe(std::string_view message);

// The message as the loggers write it: escaped as EscapeForLog escapes, and, when the escaped
// text is longer than kLogLineBytes, cut to at most that many bytes ending in kLogCutMark (never
// inside an escape or a UTF-8 sequence).
std::string SafeLogLine(std::string_view message);

}  // namespace Common
