#pragma once

// What a record's Parse gave, as one comparable text: "ok", "false", or the reader's error. The
// records read through nlohmann json, whose errors the tests compare in one of three forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mvtest {

enum class ErrorText {
    Full,      // the library's text: "[json.exception.type_error.302] type must be number, ..."
    Numbered,  // its id and message: "302 type must be number, but is string"
    Message,   // the message alone: "type must be number, but is string"
};

// Parse(input) into record. A standard out-of-range error (a missing key read with at() on a
// map) gives its own text, "map::at"; other exceptions are not caught.
template <typename Record, typename Input>
std::string ParseOutcome(Record& record, const Input& input, ErrorText style) {
    try {
        return record.Parse(input) ? "ok" : "false";
    } catch (const nlohmann::json::exception& e) {
        const std::string what = e.what();
        if (style == ErrorText::Full) return what;
        const size_t close = what.find("] ");
        const std::string message = close == std::string::npos ? what : what.substr(close + 2);
        return style == ErrorText::Numbered ? std::to_string(e.id) + " " + message : message;
    } catch (const std::out_of_range& e) {
        return e.what();
    }
}

// Parse input into a default record and write it again; "error: <outcome>" when it did not read.
template <typename Record, typename Input>
std::string Reserialize(const Input& input, ErrorText style) {
    Record record;
    const std::string outcome = ParseOutcome(record, input, style);
    return outcome == "ok" ? record.Serialize() : "error: " + outcome;
}

// One reader case: a frame, what ParseOutcome gives for it, and what the test's view of the
// record read into (a default one) gives then.
template <typename Expected>
struct ReadCase {
    std::string input;
    std::string outcome;
    Expected expected;
};

template <typename Record, typename Expected, typename View>
void CheckReads(std::span<const ReadCase<Expected>> cases, View view, ErrorText style) {
    for (const ReadCase<Expected>& c : cases) {
        SCOPED_TRACE(c.input);
        Record record;
        EXPECT_EQ(ParseOutcome(record, std::string_view(c.input), style), c.outcome);
        EXPECT_EQ(view(record), c.expected);
    }
}

}  // namespace mvtest
