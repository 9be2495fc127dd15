#pragma once

// What the record tests share beyond the outcome of a read (support/ParseOutcome.h): the form
// their logs are compared in, the parsed object the value records read, and a text every writer
// must carry.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "proto/JsonObject.h"
#include "support/LogCapture.h"
#include "support/ParseOutcome.h"

namespace ProtoTest {

// The records log parse errors on "Error", compared as "<level> <message>" lines.
inline const mvtest::LogOptions kErrorLog = {
    .loggers = {"Error"}, .prefix = mvtest::LinePrefix::Level, .level = spdlog::level::info};

// The members of a JSON object text (the test's input must be an object).
inline Proto::JsonObject ObjectOf(std::string_view json) {
    return nlohmann::json::parse(json).get<Proto::JsonObject>();
}

// The value records (Group, Member, ...) read a parsed object: what Parse made of json's object,
// errors as their message alone ("type must be string, but is number").
template <typename Record>
std::string ParseOutcome(Record& record, std::string_view json) {
    return mvtest::ParseOutcome(record, ObjectOf(json), mvtest::ErrorText::Message);
}

template <typename Record>
std::string Reserialize(std::string_view json) {
    return mvtest::Reserialize<Record>(ObjectOf(json), mvtest::ErrorText::Message);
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
