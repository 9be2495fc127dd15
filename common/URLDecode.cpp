/*
 * Decodes in one pass, building the result byte by byte and giving up on the first malformed
 * escape.
 */
#include "common/URLDecode.h"

#include "common/Hex.h"

namespace Common {

std::string URLDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool query = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '?') {
            query = true;
            out.push_back(c);
        } else if (c == '+') {
            out.push_back(query ? ' ' : '+');
        } else if (c == '%') {
            // Both digits must exist: "%4" has size 2 and fails, "%41" has size 3 and gives 4 * 16
            // + 1 = 65, "A".
            if (i + 2 >= text.size()) return {};
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high < 0 || low < 0) return {};
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace Common
