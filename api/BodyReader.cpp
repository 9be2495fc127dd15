/*
 * Parses request bodies for the record types and reports syntax errors in the error log.
 */
#include "api/BodyReader.h"

#include <spdlog/spdlog.h>

#include "common/JsonParse.h"
#include "common/Logger.h"
#include "proto/ParseErrorScope.h"

namespace API {

bool ParseBody(std::string_view record, std::string_view body, nlohmann::json& doc) {
    Common::JsonParseError error;
    if (Common::ParseJson(body, doc, &error)) return true;
    // Only the log line is held back here; the caller gets false either way.
    if (!Proto::ParseErrorLineAllowed()) return false;
    Common::GetLogger(Common::kErrorLogger)
        ->critical("api::{0} :: error parse json (byte: {1}, what: {2})", record, error.byte,
                   error.what);
    return false;
}

}  // namespace API
