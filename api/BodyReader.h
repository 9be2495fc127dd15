#pragma once

// The administration API records read request bodies through here. This header pulls in
// <nlohmann/json.hpp> (through proto/JsonReader.h): include it from .cpp files only.

#include <nlohmann/json.hpp>
#include <string_view>

#include "proto/JsonReader.h"

namespace API {

// Parses a whole request body through the depth-limited entry point (RFC 8259, no comments,
// nothing but white space after the value). On a syntax error logs on "Error" at level
// critical "api::<record> :: error parse json (byte: <n>, what: <description>)" and returns
// false. The description never quotes the body: it may carry a password.
bool ParseBody(std::string_view record, std::string_view body, nlohmann::json& doc);

// Parses the body and runs read(members) when it is a JSON object; any other valid value reads
// nothing. False after a logged syntax error, else true. Errors of read (the readers' type
// error, std::out_of_range) are not caught: they reach the caller, the members read before the
// failing key keeping their new values.
template <typename ReadMembers>
bool ParseObjectBody(std::string_view record, std::string_view body, ReadMembers&& read) {
    nlohmann::json doc;
    if (!ParseBody(record, body, doc)) return false;
    if (const Proto::JsonObject* object = Proto::AsObject(doc)) read(*object);
    return true;
}

}  // namespace API
