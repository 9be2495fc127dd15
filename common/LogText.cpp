#include "common/LogText.h"

#include <algorithm>
#include <cstdint>

#include "common/Utf8.h"

namespace Common {
namespace {

// How many bytes at text[i] go into a log line as they are: one printable ASCII character or a
// whole well-formed UTF-8 sequence; 0 for a byte that must be escaped.
std::size_t PlainRun(std::string_view text, std::size_t i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b >= 0x20 && b < 0x7F) return 1;
    return b >= 0x80 ? Utf8Length(text, i) : 0;
}

// Appends text escaped, stopping before the output would pass `room` bytes; returns how many
// input bytes were taken.
std::size_t AppendEscaped(std::string& out, std::string_view text, std::size_t room) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t i = 0;
    while (i < text.size()) {
        if (const std::size_t n = PlainRun(text, i); n > 0) {
            if (out.size() + n > room) break;
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        const auto b = static_cast<uint8_t>(text[i]);
        if (out.size() + 4 > room) break;
        out.append("\\x").push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
        ++i;
    }
    return i;
}

}  // namespace

std::string EscapeForLog(std::string_view text, std::size_t limit) {
    const bool cut = text.size() > limit;
    if (cut) text = text.substr(0, limit);
    std::string out;
    out.reserve(text.size() + (cut ? 3 : 0));
    AppendEscaped(out, text, std::string::npos);
    if (cut) out.append("...");
    return out;
}

bool IsLogLineSafe(std::string_view message) {
    if (message.size() > kLogLineBytes) return false;
    for (std::size_t i = 0; i < message.size();) {
        const std::size_t n = PlainRun(message, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string SafeLogLine(std::string_view message) {
    std::string out;
    out.reserve(std::min(message.size(), kLogLineBytes) + 16);
    if (AppendEscaped(out, message, kLogLineBytes) == message.size()) return out;
    // Cut: take back what the mark needs, never splitting an escape or a UTF-8 sequence.
    out.clear();
    AppendEscaped(out, message, kLogLineBytes - kLogCutMark.size());
    out.append(kLogCutMark);
    return out;
}

}  // namespace Common
