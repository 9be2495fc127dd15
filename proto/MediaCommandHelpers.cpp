#include "proto/MediaCommandHelpers.h"

#include <limits>

#include "common/JSONSymbolsScreener.h"
#include "proto/JsonReader.h"

namespace Proto::MediaCmd {

const JsonObject& BodyForLookup(const nlohmann::json& body) {
    if (!body.is_object()) {
        std::string text = "cannot use at() with ";
        text.append(body.type_name());
        throw nlohmann::json::type_error::create(304, text, &body);
    }
    return *body.get_ptr<const JsonObject*>();
}

const nlohmann::json& RequiredKey(const JsonObject& object, std::string_view key) {
    const nlohmann::json* value = Find(object, key);
    if (value == nullptr) {
        std::string text = "key '";
        text.append(key).append("' not found");
        throw nlohmann::json::out_of_range::create(403, text, nullptr);
    }
    return *value;
}

bool ToBoolean(const nlohmann::json& value) {
    if (!value.is_boolean()) ThrowTypeError("boolean", value);
    return *value.get_ptr<const nlohmann::json::boolean_t*>();
}

int64_t ToUserId(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const uint64_t u = *value.get_ptr<const nlohmann::json::number_unsigned_t*>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            throw nlohmann::json::out_of_range::create(
                406, "user id " + std::to_string(u) + " is out of range", &value);
        }
        return static_cast<int64_t>(u);
    }
    return ToNumber<int64_t>(value);
}

bool ReadUserId(const JsonObject& object, std::string_view key, int64_t& field) {
    const nlohmann::json* value = Find(object, key);
    if (value == nullptr) return false;
    field = ToUserId(*value);
    return true;
}

void AppendUserIds(const nlohmann::json& list, std::vector<int64_t>& ids) {
    ForEachElement(list, [&ids](const nlohmann::json& e) { ids.push_back(ToUserId(e)); });
}

void AppendScreenedKeepSlash(std::string& out, std::string_view text) {
    // '/' is ASCII, so cutting at it never splits a multi-byte sequence.
    size_t start = 0;
    while (true) {
        const size_t slash = text.find('/', start);
        Common::JSON::ScreenAppend(out, text.substr(start, slash - start));
        if (slash == std::string_view::npos) return;
        out.push_back('/');
        start = slash + 1;
    }
}

}  // namespace Proto::MediaCmd
