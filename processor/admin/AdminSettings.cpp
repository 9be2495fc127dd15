// The administration API's handlers with a reply of their own around a core operation: saving
// the server settings and the recordings archive.
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <variant>

#include "common/JsonParse.h"
#include "processor/IProcessor.h"
#include "processor/admin/API.h"
#include "processor/admin/ApiHelpers.h"
#include "processor/core/ServerSettings.h"
#include "processor/logon/ClientGrants.h"

namespace Processor {
namespace {

using Json = nlohmann::json;

// Whether a document value has the JSON kind of the settings field it would set.
template <typename Field>
bool KindFits(const Json& value) {
    if constexpr (std::is_same_v<Field, std::string>) return value.is_string();
    if constexpr (std::is_same_v<Field, bool>) return value.is_boolean();
    if constexpr (std::is_same_v<Field, int32_t>) {
        if (value.is_number_unsigned()) return value.get<uint64_t>() <= INT32_MAX;
        return value.is_number_integer() && value.get<int64_t>() >= INT32_MIN &&
               value.get<int64_t>() <= INT32_MAX;
    }
    if constexpr (std::is_same_v<Field, uint64_t>) return value.is_number_unsigned();
    return false;
}

// The first key of the document whose value cannot be the setting it names; null when none.
// The core reads only values of the right kind and would keep the old value of any other
// without a word, so the administrator would see "OK" for a change never made.
const char* MistypedSetting(const Json& doc) {
    for (const ServerSetting& setting : ServerSettingsTable()) {
        const auto it = doc.find(setting.key);
        if (it == doc.end()) continue;
        const bool fits = std::visit(
            [&](auto field) {
                using Value = std::remove_cvref_t<decltype(ServerSettingsValues{}.*field)>;
                return KindFits<Value>(*it);
            },
            setting.field);
        if (!fits) return setting.key;
    }
    return nullptr;
}

}  // namespace

std::string API::SaveAdminServerSettings(std::string_view body, int* status) {
    Json doc;
    if (!Common::ParseJson(body, doc) || !doc.is_object()) {
        *status = 400;
        return AdminHelpers::JsonError(400, "Bad request");
    }
    if (const char* key = MistypedSetting(doc)) {
        *status = 400;
        return AdminHelpers::JsonError(400, std::string("Setting ") + key + " has the wrong type");
    }
    std::string error;
    if (!processor_.SaveAdminServerSettings(body, error)) {
        // A refusal names its reason; without one the server could not store the document,
        // which is its own fault, not the caller's.
        *status = error.empty() ? 500 : 400;
        return AdminHelpers::JsonError(*status,
                                       error.empty() ? "Server settings were not saved" : error);
    }
    return AdminHelpers::JsonError(200, "OK");
}

std::string API::GetRecordingsArchive(std::string_view token, int* status) {
    long id = -1;
    unsigned int grants = 0;
    if (!processor_.GetAccessTokenIdentity(token, id, grants, "api") || grants == 0) {
        *status = 401;
        return AdminHelpers::JsonError(401, "Unauthorized");
    }
    if ((grants & kGrantRecordingsReaders) == 0) {
        *status = 403;
        return AdminHelpers::JsonError(403, "Forbidden");
    }
    *status = 200;
    return processor_.GetRecordingsArchive();
}

}  // namespace Processor
