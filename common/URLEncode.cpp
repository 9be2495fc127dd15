/*
 * Both encoders run the same loop and differ only in the predicate that says which bytes pass
 * unchanged; hexchar supplies the two digits for the others.
 */
#include "common/URLEncode.h"

#include <array>

#include "common/Hex.h"

namespace Common {
namespace {

constexpr bool IsAlnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

constexpr bool IsUnreserved(unsigned char c) {
    return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// "%" is not in the set, so text that is already encoded gets encoded again: "%20" becomes
// "%2520".
constexpr bool IsUrlSafe(unsigned char c) {
    return IsUnreserved(c) || c == '#' || c == '&' || c == '+' || c == '/' || c == ':' ||
           c == ';' || c == '=' || c == '?' || c == '@';
}

template <bool (*Pass)(unsigned char)>
std::string Encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, a byte from 0x80 up would be negative; unsigned, it stays within 0
        // to 255 for the predicate and the digit lookup.
        const auto c = static_cast<unsigned char>(ch);
        if (Pass(c)) {
            out.push_back(ch);
            continue;
        }
        unsigned char high = 0;
        unsigned char low = 0;
        hexchar(c, high, low);
        out.push_back('%');
        out.push_back(static_cast<char>(high));
        out.push_back(static_cast<char>(low));
    }
    return out;
}

}  // namespace

void hexchar(unsigned char c, unsigned char& high, unsigned char& low) {
    high = static_cast<unsigned char>(kHexLower[c >> 4]);
    low = static_cast<unsigned char>(kHexLower[c & 0xF]);
}

std::string URLEncode(std::string_view text) { return Encode<IsUrlSafe>(text); }

std::string URLEncodeComponent(std::string_view text) { return Encode<IsUnreserved>(text); }

}  // namespace Common
