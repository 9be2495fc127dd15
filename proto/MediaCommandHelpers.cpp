/*
 * Collects user ids from JSON lists and escapes text piecewise so that its slashes stay bare.
 */
#include "proto/MediaCommandHelpers.h"

#include "common/JSONSymbolsScreener.h"
#include "proto/JsonReader.h"

namespace Proto::MediaCmd {

void AppendUserIds(const nlohmann::json& list, std::vector<int64_t>& ids) {
    ForEachElement(list, [&ids](const nlohmann::json& e) { ids.push_back(ToNumber<int64_t>(e)); });
}

void AppendScreenedKeepSlash(std::string& out, std::string_view text) {
    // '/' is ASCII, so cutting at it never splits a multi-byte sequence.
    size_t start = 0;
    while (true) {
        const size_t slash = text.find('/', start);
        // On the last piece slash is npos, so the count is huge and substr clamps it to the end:
        // "a/b" gives "a", then "b".
        Common::JSON::ScreenAppend(out, text.substr(start, slash - start));
        if (slash == std::string_view::npos) return;
        out.push_back('/');
        start = slash + 1;
    }
}

}  // namespace Proto::MediaCmd
