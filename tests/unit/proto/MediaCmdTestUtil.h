#pragma once

// Helpers for the tests of the command records that read whole frames and compare reader errors
// in the library's full text ("[json.exception.type_error.302] type must be number, but is
// string").
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "ProtoTestUtil.h"

namespace MediaCmdTest {

// What a record's Parse(frame) made of the frame: "ok", "false", the library's error text in
// full, or the text of a standard out-of-range error ("map::at").
template <typename Record>
std::string Outcome(Record& record, std::string_view frame) {
    return mvtest::ParseOutcome(record, frame, mvtest::ErrorText::Full);
}

// One reader case: a frame, what Outcome gives for it, and the record it leaves in a default
// one.
template <typename Record>
using ReadCase = mvtest::ReadCase<Record>;

template <typename Record, std::size_t N>
void CheckReads(const ReadCase<Record> (&cases)[N]) {
    mvtest::CheckReads<Record>(
        std::span<const ReadCase<Record>>(cases),
        [](const Record& record) -> const Record& { return record; }, mvtest::ErrorText::Full);
}

// Parse into a default record and write it again; the error outcome otherwise.
template <typename Record>
std::string Rewrite(std::string_view frame) {
    return mvtest::Reserialize<Record>(frame, mvtest::ErrorText::Full);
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

// A text every writer must carry: quote, backslash, slash, line feed, other control bytes,
// multi-byte UTF-8.
inline std::string Awkward() {
    std::string s = "a\"b\\c/d\ne\tf \xC3\xA9\xF0\x9F\x98\x80";
    s.push_back('\x01');
    s.push_back('\x1F');
    return s;
}

}  // namespace MediaCmdTest
