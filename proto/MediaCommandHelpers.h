#pragma once

// Reading and writing pieces shared by the conference, call, device and media command records
// that proto/JsonReader.h and proto/JsonWriter.h do not offer. Pulls in <nlohmann/json.hpp>:
// include it from .cpp files only.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "proto/JsonObject.h"

namespace Proto::MediaCmd {

// Appends a list value's user ids (null: none; array: its elements; object: its member values
// in key order; a single number: that one), each a signed 64-bit number by the rules of
// proto/JsonReader.h: never cut to 32 bits, out of range refused, booleans refused.
void AppendUserIds(const nlohmann::json& list, std::vector<int64_t>& ids);

// Appends text as the inside of a JSON string: quotes, backslashes and control bytes escaped
// (invalid UTF-8 replaced) as Common::JSON::Screen does, but '/' kept as it is. For texts
// such as addresses ("rtp://host:5060") whose wire form shows slashes bare and which must
// still never break the frame.
void AppendScreenedKeepSlash(std::string& out, std::string_view text);

}  // namespace Proto::MediaCmd
