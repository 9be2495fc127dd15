/*
 * Converts 16-byte identifiers to and from dashed hexadecimal text. Parse hands over to
 * FromString, which decodes into a local array and stores it only after the last check; ToString
 * writes the bytes in stored order, so its output in either case parses back to the same value.
 */
#include "common/Guid.h"

#include <algorithm>

#include "common/Hex.h"

namespace Common {

void Guid::Clear() { bytes_.fill(0); }

Guid Guid::Zero() { return Guid(); }

bool Guid::IsZero() const {
    return std::all_of(bytes_.begin(), bytes_.end(), [](unsigned char b) { return b == 0; });
}

bool Guid::IsHexChar(char c) { return HexValue(c) >= 0; }

int Guid::HexValue(char c) { return Common::HexValue(c); }

int Guid::Parse(std::string_view text, Guid& out) { return out.FromString(text); }

int Guid::FromString(std::string_view text) {
    if (text.size() != 36) return 1;
    for (const size_t pos : {8, 13, 18, 23}) {
        if (text[pos] != '-') return 2;
    }
    std::array<unsigned char, 16> parsed{};
    size_t digits = 0;
    for (const char c : text) {
        // Dashes are skipped wherever they stand; an extra one leaves fewer than 32 digits and
        // ends in code 4.
        if (c == '-') continue;
        const int v = HexValue(c);
        if (v < 0) return 3;
        if (digits / 2 >= parsed.size()) return 4;
        // The first digit of a pair fills the high nibble and the second is merged in: "a7" gives
        // 0xA0, then 0xA7.
        parsed[digits / 2] = static_cast<unsigned char>(digits % 2 == 0 ? v << 4 : parsed[digits / 2] | v);
        ++digits;
    }
    if (digits != 32) return 4;
    bytes_ = parsed;
    return 0;
}

std::string Guid::ToString(bool upper) const {
    const char* hex = upper ? kHexUpper : kHexLower;
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[bytes_[i] >> 4]);
        out.push_back(hex[bytes_[i] & 0xF]);
    }
    return out;
}

}  // namespace Common
