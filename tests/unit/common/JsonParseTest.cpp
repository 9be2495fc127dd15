/*
 * Tests the JSON parser's limit of 64 nested levels, its error descriptions and the escaping of
 * text for the log. Errors must give a position and a short reason without carrying any of the
 * input along, since that input may hold a password or run to megabytes.
 */
#include "common/JsonParse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/LogText.h"

namespace {

std::string Nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonParseTest, DepthLimit) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::size_t byte;  // where the refusal points, for refused texts
    };
    // Positions count from 1 and point at the bracket that opens level 65. In the record row the
    // two objects take levels 1 and 2 and the arrays start at byte 34, so the 63rd array is one
    // too many, at 34 + 62 = 96. In the string row the escaped quote doesn't end the string, so
    // the bracket after it doesn't count either.
    const Case kCases[] = {
        {"64 arrays", Nested(64), true, 0},
        {"65 arrays", Nested(65), false, 65},
        {"65 objects", std::string(64, '[') + "{\"a\":1}" + std::string(64, ']'), false, 65},
        {"75,000 arrays under a record", R"({"push_subscription_update":{"a":)" + Nested(75000) + "}}",
         false, 96},
        {"100,000 unclosed arrays", std::string(100000, '['), false, 65},
        {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\\\"[\"]", true,
         0},
        {"siblings do not add up", "[" + Nested(63) + "," + Nested(63) + "]", true, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        nlohmann::json doc;
        Common::JsonParseError error;
        EXPECT_EQ(Common::ParseJson(c.text, doc, &error), c.ok);
        if (c.ok) continue;
        EXPECT_TRUE(doc.is_null());
        EXPECT_EQ(error.what, "nesting deeper than 64 levels");
        EXPECT_EQ(error.byte, c.byte);
        // The scan on its own must find the same byte that the parse reported.
        EXPECT_EQ(Common::FindExcessNesting(c.text), c.byte);
    }
}

TEST(JsonParseTest, ErrorsNeverQuoteTheText) {
    struct Case {
        const char* name;
        std::string text;
        std::string what;  // the start of the description
        std::size_t byte;
    };
    // The unclosed object has 21 bytes, so its error lies one past the end, at 22. The number's
    // error points at its last digit: 2 + 8 MiB + 4 bytes in.
    const Case kCases[] = {
        {"syntax error", R"({"password":"hunter2")", "[json.exception.parse_error.101]", 22},
        {"8 MiB number", "[1" + std::string(8 << 20, '1') + "e999]",
         "[json.exception.out_of_range.406] number overflow parsing", (8u << 20) + 6},
        {"empty", "", "[json.exception.parse_error.101]", 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        nlohmann::json doc;
        Common::JsonParseError error;
        ASSERT_FALSE(Common::ParseJson(c.text, doc, &error));
        // rfind with position 0 tests for a prefix, leaving the rest of the description free.
        EXPECT_EQ(error.what.rfind(c.what, 0), 0u) << error.what;
        EXPECT_LE(error.what.size(), 200u);
        EXPECT_EQ(error.what.find("hunter2"), std::string::npos) << error.what;
        EXPECT_EQ(error.what.find("111"), std::string::npos) << error.what;
        EXPECT_EQ(error.byte, c.byte);
    }
}

TEST(JsonParseTest, ReadsWhatTheLibraryReads) {
    for (const std::string text : {R"({"a":[1,2.5,"x",null,true,{"b":{}}]})", "  7 ", "\"\""}) {
        nlohmann::json doc;
        ASSERT_TRUE(Common::ParseJson(text, doc)) << text;
        EXPECT_EQ(doc, nlohmann::json::parse(text)) << text;
    }
}

TEST(LogTextTest, EscapeForLog) {
    struct Case {
        const char* name;
        std::string in;
        std::size_t limit;
        std::string out;
    };
    // The limit counts input bytes before escaping, so the output may be longer than it. With a
    // limit of 3, "ab" and the first byte of a two-byte character remain; that byte, now alone, is
    // escaped.
    const Case kCases[] = {
        {"plain", "GET /a?b=c", 256, "GET /a?b=c"},
        {"UTF-8 passes", "Привет \xF0\x9F\x98\x80", 256, "Привет \xF0\x9F\x98\x80"},
        {"controls", std::string("a\nb\rc\0d\x7f", 8), 256, "a\\x0ab\\x0dc\\x00d\\x7f"},
        {"stray continuation", "\x80x", 256, "\\x80x"},
        {"overlong", "\xC0\xAF", 256, "\\xc0\\xaf"},
        {"surrogate", "\xED\xA0\x80", 256, "\\xed\\xa0\\x80"},
        {"truncated sequence", "\xE2\x82", 256, "\\xe2\\x82"},
        {"cut", std::string(300, 'a'), 256, std::string(256, 'a') + "..."},
        {"cut inside a sequence", "ab\xD0\x9F", 3, "ab\\xd0..."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Common::EscapeForLog(c.in, c.limit), c.out);
    }
}

}  // namespace
