#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

// Helpers for the tests of the command records that read whole frames.
namespace MediaCmdTest {

// What a record's Parse(frame) made of the frame: "ok", "false", the library's error text in
// full ("[json.exception.type_error.302] type must be number, but is string"), or the text of
// a standard out-of-range error ("map::at").
template <typename Record>
std::string Outcome(Record& record, std::string_view frame) {
    try {
        return record.Parse(frame) ? "ok" : "false";
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
}

// One reader case: a frame, what Outcome gives for it, and the record it leaves in a default
// one.
template <typename Record>
struct ReadCase {
    const char* frame;
    std::string outcome;
    Record expected;
};

template <typename Record, std::size_t N>
void CheckReads(const ReadCase<Record> (&cases)[N]) {
    for (const ReadCase<Record>& c : cases) {
        SCOPED_TRACE(c.frame);
        Record record;
        EXPECT_EQ(Outcome(record, c.frame), c.outcome);
        EXPECT_EQ(record, c.expected);
    }
}

// Parse into a default record and write it again; the error outcome otherwise.
template <typename Record>
std::string Rewrite(std::string_view frame) {
    Record record;
    const std::string outcome = Outcome(record, frame);
    return outcome == "ok" ? record.Serialize() : "error: " + outcome;
}

inline const std::string kType302 = "[json.exception.type_error.302] ";
inline const std::string kNumber = kType302 + "type must be number, but is ";
inline const std::string kString = kType302 + "type must be string, but is ";
inline const std::string kObject = kType302 + "type must be object, but is ";
inline const std::string kBoolean = kType302 + "type must be boolean, but is ";
inline const std::string kCannotAt = "[json.exception.type_error.304] cannot use at() with ";
inline std::string MissingKey(std::string_view key) {
    return "[json.exception.out_of_range.403] key '" + std::string(key) + "' not found";
}

// Lines logged on "Error" while the object lives, as "<level> <message>\n".
class ErrorLog {
public:
    ErrorLog() {
        spdlog::drop("Error");
        logger_ = std::make_shared<spdlog::logger>(
            "Error", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
        logger_->set_pattern("%l %v");
        spdlog::register_logger(logger_);
    }
    ~ErrorLog() { spdlog::drop("Error"); }
    ErrorLog(const ErrorLog&) = delete;
    ErrorLog& operator=(const ErrorLog&) = delete;

    // The text logged so far, which is then forgotten.
    std::string Take() {
        std::string text = out_.str();
        out_.str({});
        return text;
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> logger_;
};

// A text every writer must carry: quote, backslash, slash, line feed, other control bytes,
// multi-byte UTF-8.
inline std::string Awkward() {
    std::string s = "a\"b\\c/d\ne\tf \xC3\xA9\xF0\x9F\x98\x80";
    s.push_back('\x01');
    s.push_back('\x1F');
    return s;
}

}  // namespace MediaCmdTest
