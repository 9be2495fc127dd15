#pragma once

// Helpers for the command-record tests that compare reader errors by number ("302 type must be
// number, but is string"): the outcome of Parse in that form, and the conversion table every
// numeric field is held to.

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ProtoTestUtil.h"

namespace CmdTest {

// "ok", "false", "map::at", or "<library error id> <message>", e.g. "304 cannot use at() with
// array" or "403 key 'result' not found".
template <typename Cmd>
std::string Outcome(Cmd& cmd, std::string_view frame) {
    return mvtest::ParseOutcome(cmd, frame, mvtest::ErrorText::Numbered);
}

// Parse into a default record; the rewritten frame, or "error: <outcome>".
template <typename Cmd>
std::string Reserialize(std::string_view frame) {
    return mvtest::Reserialize<Cmd>(frame, mvtest::ErrorText::Numbered);
}

// One JSON value and what a field of a given kind reads from it: the value as decimal text,
// or the reader's error (as Outcome gives it).
using ConversionTable = std::vector<std::pair<std::string, std::string>>;

inline const std::string kNotNumber = "302 type must be number, but is ";
inline const std::string kNotBool = "302 type must be boolean, but is ";

inline const ConversionTable kU32 = {{"true", "1"},
                                     {"7.9", "7"},
                                     {"-1", "4294967295"},
                                     {"1e300", "0"},
                                     {"-1.5", "4294967295"},
                                     {"4294967301", "5"},
                                     {"\"1\"", kNotNumber + "string"}};
inline const ConversionTable kI32 = {{"true", "1"},
                                     {"7.9", "7"},
                                     {"-1", "-1"},
                                     {"1e300", "0"},
                                     {"-1.5", "-1"},
                                     {"4294967301", "5"},
                                     {"null", kNotNumber + "null"}};
inline const ConversionTable kI64 = {
    {"true", kNotNumber + "boolean"},
    {"7.9", "7"},
    {"-1", "-1"},
    {"1e300", "302 number out of range for a signed 64-bit field"},
    {"-1.5", "-1"},
    {"4294967301", "4294967301"},
    {"18446744073709551615", "302 number out of range for a signed 64-bit field"},
    {"[]", kNotNumber + "array"}};
inline const ConversionTable kU64 = {
    {"true", kNotNumber + "boolean"},
    {"7.9", "7"},
    {"-1", "18446744073709551615"},
    {"1e300", "302 number out of range for an unsigned 64-bit field"},
    {"-1.5", "18446744073709551615"},
    {"4294967301", "4294967301"},
    {"{}", kNotNumber + "object"}};
// A flag read as a 32-bit number that is not 0.
inline const ConversionTable kFlag32 = {
    {"true", "1"},       {"7.9", "1"},        {"-1", "1"},
    {"1e300", "0"},      {"0.4", "0"},        {"-1.5", "1"},
    {"4294967301", "1"}, {"4294967296", "0"}, {"\"1\"", kNotNumber + "string"}};
// A flag that takes JSON booleans only.
inline const ConversionTable kBool = {{"true", "1"},
                                      {"false", "0"},
                                      {"7.9", kNotBool + "number"},
                                      {"-1", kNotBool + "number"},
                                      {"1", kNotBool + "number"},
                                      {"null", kNotBool + "null"}};

// For each row: reads {"<name>":{<before>"<key>":<value>}} into a default record and compares
// field(record) (or the error) with the row.
template <typename Cmd>
void CheckConversions(std::string_view name, std::string_view key, const ConversionTable& table,
                      const std::function<std::string(const Cmd&)>& field,
                      std::string_view before = "") {
    for (const auto& [value, expected] : table) {
        const std::string frame = "{\"" + std::string(name) + "\":{" + std::string(before) + "\"" +
                                  std::string(key) + "\":" + value + "}}";
        SCOPED_TRACE(frame);
        Cmd cmd;
        const std::string outcome = Outcome(cmd, frame);
        EXPECT_EQ(outcome == "ok" ? field(cmd) : outcome, expected);
    }
}

// One reader case: a frame, what Outcome gives for it, and what the test's summary of the
// record read into (a default record) gives then.
using ReadCase = mvtest::ReadCase<std::string>;

template <typename Cmd, typename Summary>
void CheckReads(std::span<const ReadCase> cases, Summary summary) {
    mvtest::CheckReads<Cmd>(cases, summary, mvtest::ErrorText::Numbered);
}

// "<id>,<id>," of a list of records: which records a reader kept, in order.
template <typename Record>
std::string Ids(const std::vector<Record>& records) {
    std::string s;
    for (const Record& r : records) s += std::to_string(r.id) + ",";
    return s;
}

template <typename T>
std::string Num(T value) {
    if constexpr (std::is_enum_v<T>) {
        return std::to_string(static_cast<std::underlying_type_t<T>>(value));
    } else {
        return std::to_string(value);
    }
}

}  // namespace CmdTest
