#pragma once

#include <array>
#include <string>
#include <string_view>

namespace Common {

// A 16-byte identifier in the byte order of its 8-4-4-4-12 text form (no group is swapped).
class Guid {
public:
    void Clear();
    static Guid Zero();
    bool IsZero() const;

    static bool IsHexChar(char c);
    static int HexValue(char c);  // 0..15, or -1

    // 0 on success (the bytes are stored); otherwise the Guid keeps its bytes and the code says
    // why: 1 not 36 characters, 2 a dash missing at 8, 13, 18 or 23, 3 a character that is
    // neither a dash nor a hexadecimal digit, 4 not exactly 16 bytes of digits.
    int FromString(std::string_view text);
    static int Parse(std::string_view text, Guid& out);

    std::string ToString(bool upper) const;

    const std::array<unsigned char, 16>& Bytes() const { return bytes_; }
    bool operator==(const Guid&) const = default;

private:
    std::array<unsigned char, 16> bytes_{};
};

}  // namespace Common
