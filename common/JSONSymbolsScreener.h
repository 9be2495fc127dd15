#pragma once

#include <string>
#include <string_view>

namespace Common::JSON {

// Escapes text for use inside a JSON string (the caller adds the quotation marks): control
// bytes, the quotation mark, the backslash and "/" are escaped; bytes that are not valid UTF-8
// become U+FFFD, so every string written is valid JSON and valid UTF-8.
std::string Screen(std::string_view text);

// The same, appended to out (the writers build frames without temporaries).
void ScreenAppend(std::string& out, std::string_view text);

}  // namespace Common::JSON
