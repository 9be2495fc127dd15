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

// The command's object, or null when the value under the command name is anything else (the
// records that then read nothing and succeed).
inline const JsonObject* BodyObject(const nlohmann::json& body) noexcept {
    return body.is_object() ? body.get_ptr<const JsonObject*>() : nullptr;
}

// The command's object for the records that look their keys up without a presence test: any
// other value throws the library's type error 304 "cannot use at() with <type>".
const JsonObject& BodyForLookup(const nlohmann::json& body);

// A key those records require: throws the library's out-of-range error 403
// "key '<key>' not found" when absent.
const nlohmann::json& RequiredKey(const JsonObject& object, std::string_view key);

// A JSON boolean; anything else (1 included) throws type error 302
// "type must be boolean, but is <type>".
bool ToBoolean(const nlohmann::json& value);

// A user id: a JSON number read as a signed 64-bit value (a fraction cut toward zero, a
// fraction beyond the 64-bit range saturated). An integer above INT64_MAX is refused with the
// library's out-of-range error 406, never wrapped, and so is a boolean (type error 302): a
// user id is never cut to 32 bits or given another user's value.
int64_t ToUserId(const nlohmann::json& value);

// Reads the member into field by ToUserId when present; returns whether it was present.
bool ReadUserId(const JsonObject& object, std::string_view key, int64_t& field);

// Appends a list value's ids (null: none; array: its elements; object: its member values in
// key order; a single number: that one) read by ToUserId.
void AppendUserIds(const nlohmann::json& list, std::vector<int64_t>& ids);

// Appends text as the inside of a JSON string: quotes, backslashes and control bytes escaped
// (invalid UTF-8 replaced) as Common::JSON::Screen does, but '/' kept as it is. For texts
// such as addresses ("rtp://host:5060") whose wire form shows slashes bare and which must
// still never break the frame.
void AppendScreenedKeepSlash(std::string& out, std::string_view text);

}  // namespace Proto::MediaCmd
