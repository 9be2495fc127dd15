/*
 * Escapes text for JSON strings by alternating between two steps: copy a run of plain bytes in one
 * go, then deal with the single byte or UTF-8 sequence that stopped it. Screen is ScreenAppend on
 * an empty string, and AppendControl writes the control bytes.
 */
#include "common/JSONSymbolsScreener.h"

#include <array>
#include <cstdint>

#include "common/Hex.h"
#include "common/Utf8.h"

namespace Common::JSON {
namespace {

// U+FFFD written out as its three UTF-8 bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void AppendControl(std::string& out, uint8_t c) {
    switch (c) {
        case '\b': out.append("\\b"); return;
        case '\t': out.append("\\t"); return;
        case '\n': out.append("\\n"); return;
        case '\f': out.append("\\f"); return;
        case '\r': out.append("\\r"); return;
        default:
            out.append("\\u00");
            out.push_back(kHexLower[c >> 4]);
            out.push_back(kHexLower[c & 0xF]);
    }
}

}  // namespace

void ScreenAppend(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    size_t i = 0;
    while (i < text.size()) {
        // Copy the longest run of bytes that need nothing done.
        size_t run = i;
        while (run < text.size()) {
            const auto c = static_cast<uint8_t>(text[run]);
            // Bytes from 0x80 up stop the run because they need the UTF-8 check; 0x7F needs no
            // escape and stays in it.
            if (c < 0x20 || c == '"' || c == '\\' || c == '/' || c >= 0x80) break;
            ++run;
        }
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;

        const auto c = static_cast<uint8_t>(text[i]);
        if (c < 0x20) {
            AppendControl(out, c);
            ++i;
        } else if (c == '"' || c == '\\' || c == '/') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (const size_t len = Common::Utf8Length(text, i); len > 0) {
            out.append(text.data() + i, len);
            i += len;
        } else {
            out.append(kReplacement);
            // Only one byte is passed over, so a valid sequence starting right after a bad byte is
            // still kept, and each byte rejected here gets its own replacement.
            ++i;
        }
    }
}

std::string Screen(std::string_view text) {
    std::string out;
    ScreenAppend(out, text);
    return out;
}

}  // namespace Common::JSON
