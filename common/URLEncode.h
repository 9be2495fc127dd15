#pragma once

#include <string>
#include <string_view>

namespace Common {

// Percent-encodes a whole URL or path: letters, digits and # & + - . / : ; = ? @ _ ~ pass,
// every other byte becomes "%" and two lower-case hexadecimal digits.
std::string URLEncode(std::string_view text);

// Percent-encodes one component (a query value, a path segment): only the unreserved
// characters of RFC 3986 (letters, digits, - . _ ~) pass, so a value can never add parameters
// or segments of its own. URLDecode gives the text back.
std::string URLEncodeComponent(std::string_view text);

// The lower-case hexadecimal digits of a byte's two halves.
void hexchar(unsigned char c, unsigned char& high, unsigned char& low);

}  // namespace Common
