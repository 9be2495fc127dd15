#include "common/LogText.h"

#include <cstdint>

#include "common/Utf8.h"

namespace Common {

std::string EscapeForLog(std::string_view text, std::size_t limit) {
    static constexpr char kHex[] = "0123456789abcdef";
    const bool cut = text.size() > limit;
    if (cut) text = text.substr(0, limit);
    std::string out;
    out.reserve(text.size() + (cut ? 3 : 0));
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        if (const std::size_t n = b >= 0x80 ? Utf8Length(text, i) : 0; n > 0) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        out.append("\\x").push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
        ++i;
    }
    if (cut) out.append("...");
    return out;
}

}  // namespace Common
