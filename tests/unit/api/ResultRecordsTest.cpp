/*
 * Checks the reply record, which carries a code, a message and extra, a piece of ready-made JSON.
 * Serialize leaves out a zero code and an empty message and puts extra in unchanged before the
 * closing brace. Parse fills code and message only, and malformed text leaves the record as it was
 * and logs one line.
 */
#include <gtest/gtest.h>

#include <string>

#include "ApiTestUtil.h"
#include "api/ResultRecords.h"
#include "support/LogCapture.h"

namespace result_records_test {

using API::RESULT::Command;
using ApiTest::Outcome;

TEST(ResultRecordsTest, Writer) {
    struct Case {
        Command reply;
        std::string expected;
    };
    // The third argument is JSON members without braces. A comma goes before it only when
    // something precedes it: with code 200 the text is {"code":200,"group_id":17}, with neither
    // code nor message it opens the object directly.
    const Case kCases[] = {
        {Command(), "{}"},
        {Command(200, ""), R"({"code":200})"},
        {Command(0, "OK"), R"({"message":"OK"})"},
        {Command(404, "Group not found"), R"({"code":404,"message":"Group not found"})"},
        {Command(200, "OK", R"("group_id":17)"), R"({"code":200,"message":"OK","group_id":17})"},
        {Command(200, "", R"("group_id":17)"), R"({"code":200,"group_id":17})"},
        {Command(0, "", R"("a":1,"b":"x")"), R"({"a":1,"b":"x"})"},
        {Command(4294967295u, "say \"no\""), R"({"code":4294967295,"message":"say \"no\""})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.reply.Serialize(), c.expected);
    }
}

TEST(ResultRecordsTest, Reader) {
    Command reply;
    // The code converts rather than failing: true reads as 1, and -1 below wraps to 4294967295,
    // the largest unsigned 32-bit value.
    ASSERT_EQ(Outcome(reply, R"({"code":true,"message":"x"})"), "ok");
    EXPECT_EQ(reply, Command(1, "x"));
    ASSERT_EQ(Outcome(reply, R"({"code":-1})"), "ok");
    EXPECT_EQ(reply.code, 4294967295u);
    // extra is never read and keeps its value.
    Command withExtra(0, "", R"("k":1)");
    ASSERT_EQ(Outcome(withExtra, R"({"code":200,"message":"OK","k":2})"), "ok");
    EXPECT_EQ(withExtra.Serialize(), R"({"code":200,"message":"OK","k":1})");
    // None of these texts holds a zero code or an empty message, since the writer would drop them
    // and the text would not come back the same.
    for (const std::string& text :
         std::initializer_list<std::string>{"{}", R"({"code":200})", R"({"message":"OK"})",
                                            R"({"code":404,"message":"Group \"x\" not found"})"}) {
        SCOPED_TRACE(text);
        Command back;
        ASSERT_EQ(Outcome(back, text), "ok");
        EXPECT_EQ(back.Serialize(), text);
    }
}

TEST(ResultRecordsTest, Conversions) {
    using namespace ApiTest;
    CheckConversions(API::RESULT::CODE, &Command::code, Unsigned32Rows("0"));
    CheckConversions(API::RESULT::MESSAGE, &Command::message, TextRows(""));
}

TEST(ResultRecordsTest, MalformedBodyLogsOneLine) {
    mvtest::LogCapture log;
    // The code 1 in the cut-off body must not replace this 5.
    Command reply(5, "keep");
    EXPECT_EQ(Outcome(reply, R"({"code":1,)"), "false");
    EXPECT_EQ(reply, Command(5, "keep"));
    EXPECT_EQ(log.Count("api::result :: error parse json (byte: "), 1u) << log.Text();
}

}  // namespace result_records_test
