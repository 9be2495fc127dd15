#pragma once

#include <string>
#include <string_view>

namespace Common {

// Percent-decodes text; after the first literal "?" a "+" stands for a space. A malformed
// escape ("%" without two hexadecimal digits) gives the empty text.
std::string URLDecode(std::string_view text);

}  // namespace Common
