#pragma once

#include <string>
#include <string_view>

namespace Common {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// 0..15 for a hexadecimal digit of either case, -1 for any other character.
constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes as lower-case hexadecimal digits, two per byte, high nibble first.
inline std::string HexLower(std::string_view bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out.push_back(kHexLower[c >> 4]);
        out.push_back(kHexLower[c & 0xF]);
    }
    return out;
}

}  // namespace Common
