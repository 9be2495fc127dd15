#pragma once

#include <string>
#include <string_view>

namespace Common::HTML {

// Escapes " & ' < > for HTML content and attribute values; every other byte is unchanged.
std::string Screen(std::string_view text);

// The inverse of Screen: the five entities it writes become their characters again; every
// other byte, other entities included, is unchanged.
std::string Unscreen(std::string_view text);

}  // namespace Common::HTML
