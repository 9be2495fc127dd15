/*
 * Replaces five special characters with entities and turns those entities back. Both functions
 * make a single pass from left to right and build a new string, so text already written to the
 * output is not looked at again.
 */
#include "common/HTMLSymbolsScreener.h"

#include <utility>

namespace Common::HTML {

std::string Screen(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '"': out.append("&quot;"); break;
            case '&': out.append("&amp;"); break;
            case '\'': out.append("&apos;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string Unscreen(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&quot;", '"'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, c] : kEntities) {
                // Near the end of the text substr gives a shorter piece, which matches no entity,
                // so a cut-off "&am" is copied as it stands.
                if (text.substr(i, entity.size()) == entity) {
                    out.push_back(c);
                    // Moving past the whole entity means one level is undone per call: "&amp;lt;"
                    // becomes "&lt;", not "<".
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out.push_back(text[i++]);
    }
    return out;
}

}  // namespace Common::HTML
