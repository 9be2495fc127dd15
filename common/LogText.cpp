#include "common/LogText.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

// Nonzero when one of the eight bytes at p is not printable ASCII (0x20 to 0x7E): at or above
// 0x80, below 0x20 or equal to 0x7F. Tests a word at a time, without branches.
uint64_t NonPrintableWord(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    const uint64_t below = (w - 0x20 * kOnes) & ~w & kHigh;
    const uint64_t del = w ^ (0x7F * kOnes);
    const uint64_t isDel = (del - kOnes) & ~del & kHigh;
    return (w & kHigh) | below | isDel;
}

// Whether the bytes of text from i on go into a log line as they are.
bool PlainFrom(std::string_view text, std::size_t i) {
    while (i < text.size()) {
        const std::size_t n = PlainRun(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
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
    // Most lines are printable ASCII throughout: their whole words are tested at once, and only
    // a line with something else in them is read character by character.
    uint64_t other = 0;
    std::size_t i = 0;
    for (; i + 8 <= message.size(); i += 8) other |= NonPrintableWord(message.data() + i);
    return other == 0 ? PlainFrom(message, i) : PlainFrom(message, 0);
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
