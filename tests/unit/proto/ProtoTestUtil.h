#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "proto/JsonObject.h"

namespace ProtoTest {

// The members of a JSON object text (the test's input must be an object).
inline Proto::JsonObject ObjectOf(std::string_view json) {
    return nlohmann::json::parse(json).get<Proto::JsonObject>();
}

// What a record's Parse made of json: "ok", "map::at" for the missing-key error, or the type
// error's text without the library's "[json.exception.type_error.302] " prefix.
template <typename Record>
std::string ParseOutcome(Record& record, std::string_view json) {
    const Proto::JsonObject object = ObjectOf(json);
    try {
        return record.Parse(object) ? "ok" : "false";
    } catch (const nlohmann::json::type_error& e) {
        const std::string prefix = "[json.exception.type_error.302] ";
        const std::string what = e.what();
        return what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : "unexpected: " + what;
    } catch (const std::out_of_range& e) {
        return e.what();
    }
}

// Parse into a default record and write again.
template <typename Record>
std::string Reserialize(std::string_view json) {
    Record record;
    const std::string outcome = ParseOutcome(record, json);
    return outcome == "ok" ? record.Serialize() : "error: " + outcome;
}

// Texts every writer must carry exactly: quote, backslash, slash, every control byte, and
// multi-byte UTF-8.
inline std::string NastyText() {
    std::string s = "q\"b\\s/e </script> \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ";
    for (int c = 0; c < 0x20; ++c) s.push_back(static_cast<char>(c));
    s.push_back('\x7F');
    return s;
}

}  // namespace ProtoTest
