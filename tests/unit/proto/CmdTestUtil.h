#pragma once

// Helpers for the command-record tests: the outcome of Parse as one comparable text, a logger
// that captures the "Error" lines, and the conversion table every numeric field is held to.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CmdTest {

// "ok", "false", "map::at", or "<library error id> <message>", e.g. "304 cannot use at() with
// array" or "403 key 'result' not found".
template <typename Cmd>
std::string Outcome(Cmd& cmd, std::string_view frame) {
    try {
        return cmd.Parse(frame) ? "ok" : "false";
    } catch (const nlohmann::json::exception& e) {
        const std::string what = e.what();
        const size_t close = what.find("] ");
        return std::to_string(e.id) + " " +
               (close == std::string::npos ? what : what.substr(close + 2));
    } catch (const std::out_of_range& e) {
        return e.what();
    }
}

// Parse into a default record; the rewritten frame, or "error: <outcome>".
template <typename Cmd>
std::string Reserialize(std::string_view frame) {
    Cmd cmd;
    const std::string outcome = Outcome(cmd, frame);
    return outcome == "ok" ? cmd.Serialize() : "error: " + outcome;
}

// Registers an "Error" logger writing "<level> <message>" lines into a string for the
// fixture's lifetime.
class ErrorLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        spdlog::drop("Error");
        logger_ = std::make_shared<spdlog::logger>(
            "Error", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
        logger_->set_pattern("%l %v");
        spdlog::register_logger(logger_);
    }
    void TearDown() override { spdlog::drop("Error"); }

    std::string TakeLog() {
        std::string text = log_.str();
        log_.str("");
        return text;
    }

    std::ostringstream log_;
    std::shared_ptr<spdlog::logger> logger_;
};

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
struct ReadCase {
    std::string frame;
    std::string outcome;
    std::string summary;
};

template <typename Cmd, typename Summary>
void CheckReads(std::span<const ReadCase> cases, Summary summary) {
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.frame);
        Cmd cmd;
        EXPECT_EQ(Outcome(cmd, c.frame), c.outcome);
        EXPECT_EQ(summary(cmd), c.summary);
    }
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
