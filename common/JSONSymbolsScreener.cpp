#include "common/JSONSymbolsScreener.h"

#include <array>
#include <cstdint>

#include "common/Hex.h"

namespace Common::JSON {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the byte there does not start one.
size_t Utf8Length(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
    const uint8_t c = b(0);
    const size_t left = s.size() - i;
    const auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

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
        } else if (const size_t len = Utf8Length(text, i); len > 0) {
            out.append(text.data() + i, len);
            i += len;
        } else {
            out.append(kReplacement);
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
