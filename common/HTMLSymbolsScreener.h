#pragma once

#include <string>
#include <string_view>

namespace Common::HTML {

// Escapes " & ' < > for HTML content and attribute values; every other byte is unchanged.
std::string Screen(std::string_view text);

}  // namespace Common::HTML
