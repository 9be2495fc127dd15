/*
 * Pins the shared rules for writing and reading JSON. Writer cases run a chain of JsonWriter calls
 * into a string and compare the exact text. Reader cases build a one-key object, run Read on a
 * field of the wanted width and compare the stored value or the error text. The last two tests
 * take whole frames through ParseFrame, FrameBody and ToObject, in that order: bad syntax gives
 * false and a log line, while a wrong envelope throws.
 */
#include "proto/JsonReader.h"

#include <gtest/gtest.h>

#include "CmdTestUtil.h"
#include "ProtoTestUtil.h"
#include "proto/Group.h"
#include "proto/JsonWriter.h"

namespace json_conventions_test {

using ProtoTest::ObjectOf;

// quot only wraps its argument. The quote inside a"b comes out bare, so a caller must pass text
// that needs no escaping.
TEST(JsonConventionsTest, QuotAddsQuotesAndEscapesNothing) {
    EXPECT_EQ(Proto::quot(""), "\"\"");
    EXPECT_EQ(Proto::quot("id"), "\"id\"");
    EXPECT_EQ(Proto::quot("a\"b"), "\"a\"b\"");
}

TEST(JsonConventionsTest, WriterPlacesCommasAndNestsFrames) {
    std::vector<Proto::Group> groups = {Proto::Group(1), Proto::Group(2, true)};
    struct Case {
        const char* name;
        std::function<void(Proto::JsonWriter&)> write;
        std::string expected;
    };
    const Case kCases[] = {
        {"empty object frame", [](auto& w) { w.BeginFrame("ping").EndFrame(); }, R"({"ping":{}})"},
        {"empty list frame", [](auto& w) { w.BeginListFrame("group_list").EndListFrame(); },
         R"({"group_list":[]})"},
        {"members in order, unset left out",
         [](auto& w) {
             // OptNumber takes 0 as unset unless a third argument names another value, here -1.
             // Number and Text write whatever they get, so h appears as an empty text while c is
             // dropped. The uint64_t maximum would print as -1 if it went through a signed type.
             w.BeginFrame("x")
                 .Number("a", int64_t{-5})
                 .OptNumber("b", 0u)
                 .OptText("c", "")
                 .OptFlag("d", false)
                 .OptFlag("e", true)
                 .Number("f", uint64_t{18446744073709551615u})
                 .OptNumber("g", int64_t{-1}, int64_t{-1})
                 .Text("h", "")
                 .EndFrame();
         },
         R"({"x":{"a":-5,"e":1,"f":18446744073709551615,"h":""}})"},
        {"departing flag forms",
         [](auto& w) {
             // Bit writes false as 0 where OptFlag would drop it, Bool writes the JSON literal,
             // and RawText leaves the slash alone where Element, in the next case, escapes it.
             w.BeginFrame("x").Bit("a", false).Bool("b", true).RawText("c", "a/b").EndFrame();
         },
         R"({"x":{"a":0,"b":true,"c":"a/b"}})"},
        {"records and elements",
         [&](auto& w) {
             // The empty OptRecords must leave neither a key nor a stray comma before s.
             w.BeginFrame("x")
                 .Records("g", groups)
                 .OptRecords("none", std::vector<Proto::Group>{})
                 .BeginArray("s")
                 .Element("a/b")
                 .Element(7)
                 .EndArray()
                 .Record("one", groups[0])
                 .EndFrame();
         },
         R"({"x":{"g":[{"id":1},{"id":2,"deleted":1}],"s":["a\/b",7],"one":{"id":1}}})"},
        {"list frame of records",
         [&](auto& w) {
             w.BeginListFrame("group_list");
             // The caller passes no comma; the writer puts one before the second element.
             for (const auto& g : groups) w.Element(g);
             w.EndListFrame();
         },
         R"({"group_list":[{"id":1},{"id":2,"deleted":1}]})"},
        {"nested objects",
         [](auto& w) {
             // b follows a closed object and needs a comma, while c comes first in its object and
             // gets none.
             w.BeginObject()
                 .BeginObject("a")
                 .EndObject()
                 .BeginObject("b")
                 .Number("c", 1)
                 .EndObject()
                 .EndObject();
         },
         R"({"a":{},"b":{"c":1}})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string out;
        Proto::JsonWriter w(out);
        c.write(w);
        EXPECT_EQ(out, c.expected);
    }
}

// The conversion rules of every reader, on one field of each kind.
struct Fields {
    int64_t i64 = 0;
    uint64_t u64 = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    // Both flags are bool and differ in the width they are read through. flag8 uses the plain
    // Read, which keeps 8 bits, so 256 gives false; flag32 is read through uint32_t, so 256 gives
    // true.
    bool flag8 = false;
    bool flag32 = false;
    std::string text;
};

// Reads value, inserted as raw JSON text, into the field that key names, and returns "ok" or the
// error text. An unknown key also returns "ok" but leaves got untouched, so a misspelled key shows
// up only through got.
std::string ReadOne(std::string_view key, std::string_view value, std::string& got) {
    const Proto::JsonObject o =
        ObjectOf("{\"" + std::string(key) + "\":" + std::string(value) + "}");
    Fields f;
    try {
        // The comma operator sets got after Read has returned, so a throwing Read leaves it as it
        // was.
        if (key == "i64") Proto::Read(o, key, f.i64), got = std::to_string(f.i64);
        if (key == "u64") Proto::Read(o, key, f.u64), got = std::to_string(f.u64);
        if (key == "i32") Proto::Read(o, key, f.i32), got = std::to_string(f.i32);
        if (key == "u32") Proto::Read(o, key, f.u32), got = std::to_string(f.u32);
        if (key == "flag8") Proto::Read(o, key, f.flag8), got = f.flag8 ? "true" : "false";
        if (key == "flag32")
            Proto::Read<uint32_t>(o, key, f.flag32), got = f.flag32 ? "true" : "false";
        if (key == "text") Proto::Read(o, key, f.text), got = f.text;
        return "ok";
    } catch (const nlohmann::json::type_error& e) {
        return e.what();
    }
}

TEST(JsonConventionsTest, ValueConversions) {
    const std::string kNum = "[json.exception.type_error.302] type must be number, but is ";
    const std::string kStr = "[json.exception.type_error.302] type must be string, but is ";
    // 64-bit fields refuse what does not fit. 9223372036854775808 is 2^63, one more than the
    // signed maximum, while -9223372036854775808.0 is exactly -2^63 and fits. Fractions are cut
    // toward zero, so -12.9 gives -12.
    const std::string kI64 =
        "[json.exception.type_error.302] number out of range for a signed 64-bit field";
    // The unsigned field wraps negatives that fit a signed one: -1.5 is cut to -1 and becomes 2^64
    // - 1, but -1e19 lies below -2^63 and is refused. 18446744073709549568.0 is 2^64 - 2048, the
    // largest double under the limit.
    const std::string kU64 =
        "[json.exception.type_error.302] number out of range for an unsigned 64-bit field";
    struct Case {
        const char* key;
        const char* value;
        std::string outcome;  // "ok" or the error text
        // A std::string, because one case holds a NUL byte that would end a C string early.
        std::string got;
    };
    // 32-bit fields keep the low 32 bits of the truncated number instead of failing. 4294967301 is
    // 2^32 + 5 and gives 5; 2147483648.5 is cut to 2^31, whose bits read as signed are
    // -2147483648; -4294967297.5 is cut to -(2^32 + 1) and leaves 4294967295. flag8 does the same
    // with 8 bits and then tests for non-zero: 0.9 becomes 0 and false, -1.5 becomes -1, which is
    // 255 in 8 bits, and true.
    const Case kCases[] = {
        {"i64", "12", "ok", "12"},
        {"i64", "-12", "ok", "-12"},
        {"i64", "12.9", "ok", "12"},
        {"i64", "-12.9", "ok", "-12"},
        {"i64", "9223372036854775807", "ok", "9223372036854775807"},
        {"i64", "-9223372036854775808", "ok", "-9223372036854775808"},
        {"i64", "9223372036854775808", kI64, ""},  // never wrapped to a negative id
        {"i64", "18446744073709551615", kI64, ""},
        {"i64", "4294967301", "ok", "4294967301"},  // never cut to 32 bits
        {"i64", "-1.5", "ok", "-1"},
        {"i64", "-9223372036854775808.0", "ok", "-9223372036854775808"},
        {"i64", "9223372036854775808.0", kI64, ""},
        {"i64", "1e300", kI64, ""},
        {"i64", "-1e300", kI64, ""},
        {"i64", "true", kNum + "boolean", ""},
        {"i64", "\"12\"", kNum + "string", ""},
        {"i64", "null", kNum + "null", ""},
        {"i64", "[]", kNum + "array", ""},
        {"i64", "{}", kNum + "object", ""},
        {"u64", "-1", "ok", "18446744073709551615"},
        {"u64", "1e19", "ok", "10000000000000000000"},
        {"u64", "1e300", kU64, ""},
        {"u64", "-1.5", "ok", "18446744073709551615"},
        {"u64", "18446744073709549568.0", "ok", "18446744073709549568"},
        {"u64", "18446744073709551616.0", kU64, ""},
        {"u64", "-1e19", kU64, ""},
        {"u64", "false", kNum + "boolean", ""},
        {"i32", "true", "ok", "1"},
        {"i32", "4294967295", "ok", "-1"},
        {"i32", "-1.5", "ok", "-1"},
        {"u32", "-1", "ok", "4294967295"},
        {"u32", "4294967297", "ok", "1"},
        {"u32", "1.9", "ok", "1"},
        {"u32", "-1.5", "ok", "4294967295"},
        {"u32", "false", "ok", "0"},
        {"u32", "1e300", "ok", "0"},  // the exact low bits: 1e300 is a multiple of 2^32
        {"u32", "4294967301", "ok", "5"},
        {"u32", "4294967301.0", "ok", "5"},
        {"u32", "-4294967297.5", "ok", "4294967295"},
        {"u32", "7.9", "ok", "7"},
        {"u32", "true", "ok", "1"},
        {"u32", "1.8446744073709552e19", "ok", "0"},
        {"u32", "3.6893488147419103e19", "ok", "0"},
        {"u32", "1.8446744073709556e19", "ok", "4096"},  // 2^64 + 4096
        {"i32", "-4294967297", "ok", "-1"},
        {"i32", "2147483648.5", "ok", "-2147483648"},
        {"flag8", "true", "ok", "true"},
        {"flag8", "1.5", "ok", "true"},
        {"flag8", "2", "ok", "true"},
        {"flag8", "0.9", "ok", "false"},
        {"flag8", "256", "ok", "false"},
        {"flag8", "256.5", "ok", "false"},
        {"flag8", "1e300", "ok", "false"},
        {"flag8", "-1", "ok", "true"},
        {"flag8", "7.9", "ok", "true"},
        {"flag8", "-1.5", "ok", "true"},
        {"flag8", "4294967301", "ok", "true"},
        {"flag8", "4294967296", "ok", "false"},
        {"flag8", "\"1\"", kNum + "string", ""},
        {"flag32", "256", "ok", "true"},
        {"text", "\"a\\/b\\u0000\"", "ok", std::string("a/b\0", 4)},
        {"text", "5", kStr + "number", ""},
        {"text", "null", kStr + "null", ""},
        {"text", "true", kStr + "boolean", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        std::string got;
        EXPECT_EQ(ReadOne(c.key, c.value, got), c.outcome);
        if (c.outcome == "ok") {
            EXPECT_EQ(got, c.got);
        }
    }
}

TEST(JsonConventionsTest, PresenceAndRequiredKeys) {
    const Proto::JsonObject o = ObjectOf(R"({"a":1,"other":"x"})");
    int64_t a = 0, b = 77;
    EXPECT_TRUE(Proto::Read(o, "a", a));
    EXPECT_FALSE(Proto::Read(o, "b", b));
    EXPECT_EQ(b, 77);                      // absent keys leave the field unchanged
    EXPECT_FALSE(Proto::Read(o, "A", a));  // exact names only
    try {
        Proto::ReadRequired(o, "b", b);
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }
}

class FrameReadingTest : public ::testing::Test {
protected:
    mvtest::LogCapture log_{ProtoTest::kErrorLog};
};

TEST_F(FrameReadingTest, SyntaxErrorIsLoggedWithoutTheFrameText) {
    nlohmann::json doc;
    // The frame breaks off inside the password string. The library's own message quotes the text
    // it read last, so the test checks that s3cret does not reach the log.
    EXPECT_FALSE(
        Proto::ParseFrame("connect_request", R"({"connect_request":{"password":"s3cret)", doc));
    const std::string line = log_.Take();
    EXPECT_EQ(line.rfind("critical proto::connect_request :: error parse json (byte: ", 0), 0u)
        << line;
    EXPECT_NE(line.find("what: [json.exception.parse_error.101]"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;

    EXPECT_FALSE(Proto::ParseFrame("ping", R"({"ping":{})", doc));  // missing closing brace
    const std::string unclosed = log_.Take();
    // The frame is 10 bytes long, so byte 11 marks the end of the input.
    EXPECT_NE(unclosed.find("proto::ping :: error parse json (byte: 11, what: "), std::string::npos)
        << unclosed;

    // 1e999 is valid JSON grammar but too large for a double, and it still counts as a failed
    // parse.
    EXPECT_FALSE(Proto::ParseFrame("ping", R"({"ping":{"a":1e999}})", doc));
    EXPECT_NE(log_.Take().find("proto::ping :: error parse json"), std::string::npos);

    // A comment after the document is refused, while whitespace around it is accepted.
    EXPECT_FALSE(Proto::ParseFrame("ping", R"({"ping":{}} // comment)", doc));
    EXPECT_TRUE(Proto::ParseFrame("ping", " {\"ping\":{}} \n", doc));
    EXPECT_TRUE(doc.is_object());
}

TEST_F(FrameReadingTest, EnvelopeErrors) {
    // Tells the stages apart: ParseFrame returns false for bad syntax, while FrameBody and
    // ToObject throw. The number after "ok" counts the keys in the body.
    const auto outcome = [](std::string_view frame) -> std::string {
        nlohmann::json doc;
        if (!Proto::ParseFrame("set_max_bitrate", frame, doc)) return "syntax";
        try {
            const Proto::JsonObject& body =
                Proto::ToObject(Proto::FrameBody(doc, "set_max_bitrate"));
            return "ok " + std::to_string(body.size());
        } catch (const nlohmann::json::type_error& e) {
            return e.what();
        } catch (const std::out_of_range& e) {
            return e.what();
        }
    };
    EXPECT_EQ(outcome(R"({"set_max_bitrate":{"bitrate":5}})"), "ok 1");
    EXPECT_EQ(outcome(R"([{"set_max_bitrate":{}}])"),
              "[json.exception.type_error.302] type must be object, but is array");
    EXPECT_EQ(outcome(R"({"SET_MAX_BITRATE":{}})"), "map::at");
    EXPECT_EQ(outcome(R"({"set_max_bitrate":5})"),
              "[json.exception.type_error.302] type must be object, but is number");
    EXPECT_EQ(outcome(R"({"set_max_bitrate":{})"), "syntax");
}

}  // namespace
