/*
 * Covers the push subscription command, whose reader fills in several values that the frame does
 * not state directly. The writer test pins the member order and shows that the subscription text
 * is not sent. The reader tests share a fixture that captures the error log, because Parse reports
 * failures there and by returning false. They check defaults and fallbacks, then the log line for
 * each kind of failure.
 */
#include "proto/CmdPushSubscriptionUpdate.h"

#include <gtest/gtest.h>

#include <string>

#include "CmdTestUtil.h"

namespace cmd_push_subscription_update_test {

using Proto::PUSH_SUBSCRIPTION_UPDATE::Command;
using namespace CmdTest;

TEST(CmdPushSubscriptionUpdateTest, Writer) {
    Command cmd;
    cmd.endpoint = "endpoint-1";
    cmd.permission = "granted";
    cmd.platform = "web";
    cmd.user_agent = "UA";
    cmd.provider = "webpush";
    cmd.supported = true;
    // Set to a recognisable text so that the exact comparison below fails if this field ever
    // reaches the frame.
    cmd.subscription = "{\"not\":\"written\"}";
    EXPECT_EQ(
        cmd.Serialize(),
        R"({"push_subscription_update":{"auth":"","endpoint":"endpoint-1","expiration_time":0,"p256dh":"","permission":"granted","platform":"web","previous_endpoint":"","provider":"webpush","supported":true,"token":"","user_agent":"UA"}})");
    Command bad;
    bad.token = "\xff";  // not UTF-8: replaced, never thrown
    // The bytes EF BF BD are the UTF-8 form of U+FFFD, the replacement character that stands in
    // for the invalid byte.
    EXPECT_NE(bad.Serialize().find("\"token\":\"\xEF\xBF\xBD\""), std::string::npos)
        << bad.Serialize();
}

class CmdPushSubscriptionUpdateReadTest : public ::testing::Test {
protected:
    // A new capture exists for each test, and Take hands over the logged text for comparison.
    mvtest::LogCapture log_{ProtoTest::kErrorLog};
};

TEST_F(CmdPushSubscriptionUpdateReadTest, Reader) {
    Command cmd;
    // Even an empty body changes the record: the provider becomes "webpush" and the subscription
    // becomes the text of the empty object.
    ASSERT_TRUE(cmd.Parse(R"({"push_subscription_update":{}})"));
    Command expected;
    expected.provider = "webpush";
    expected.subscription = "{}";
    EXPECT_EQ(cmd, expected);

    // Starts again from defaults, so that values left by the previous parse cannot satisfy the
    // checks below.
    cmd = Command();
    ASSERT_TRUE(cmd.Parse(
        R"({"push_subscription_update":{"supported":true,"endpoint":"endpoint-1","expiration_time":900}})"));
    // With no subscription member, the whole body is stored as the subscription text, with its
    // keys sorted.
    EXPECT_EQ(cmd.subscription,
              R"({"endpoint":"endpoint-1","expiration_time":900,"supported":true})");
    EXPECT_TRUE(cmd.supported);
    EXPECT_EQ(cmd.expiration_time, 900);

    cmd = Command();
    // One frame exercises the fallbacks. The top-level p256dh wins over the one inside keys, but
    // the empty top-level auth gives way to "ia". A numeric endpoint is read as empty text, and
    // the given subscription object is stored with sorted keys.
    ASSERT_TRUE(cmd.Parse(
        R"({"push_subscription_update":{"endpoint":5,"provider":"fcm","token":"t","p256dh":"top","keys":{"p256dh":"inner","auth":"ia"},"auth":"","subscription":{"keys":{},"endpoint":"endpoint-1","a":null}}})"));
    EXPECT_EQ(cmd.endpoint, "");
    EXPECT_EQ(cmd.provider, "fcm");
    EXPECT_EQ(cmd.p256dh, "top");
    EXPECT_EQ(cmd.auth, "ia");
    EXPECT_EQ(cmd.subscription, R"({"a":null,"endpoint":"endpoint-1","keys":{}})");
    EXPECT_EQ(log_.Take(), "");

    // A fraction, a string, null and a number beyond the signed 64-bit range are passed over
    // without failing the parse, so the earlier value 3 remains.
    for (const char* expiration : {"1.5", "\"900\"", "null", "18446744073709551615"}) {
        Command c;
        c.expiration_time = 3;
        ASSERT_TRUE(c.Parse(std::string(R"({"push_subscription_update":{"expiration_time":)") +
                            expiration + "}}"));
        EXPECT_EQ(c.expiration_time, 3) << expiration;
    }
}

TEST_F(CmdPushSubscriptionUpdateReadTest, FailuresAreLoggedWithoutKeyMaterial) {
    struct Case {
        const char* frame;
        std::string what;  // the end of the logged line
    };
    // Unlike endpoint, supported is strict: 1 and null are both refused. The last frame is cut off
    // inside a key value, and just the closing bracket of its log line is pinned, leaving the
    // parser's own wording open.
    const Case kCases[] = {
        {R"({"push_subscription_update":{"supported":1,"auth":"K3Y"}})",
         "type must be boolean, but is number)"},
        {R"({"push_subscription_update":{"supported":null}})",
         "type must be boolean, but is null)"},
        {R"({"push_subscription_update":[]})", "cannot use value() with array)"},
        {R"({"push_subscription_update":"x"})", "cannot use value() with string)"},
        {R"({"push_subscription_update":null})", "cannot use value() with null)"},
        {R"([{"push_subscription_update":{}}])", "type must be object, but is array)"},
        {R"({"other":{}})", "(what: map::at)"},
        {R"({"push_subscription_update":{"keys":{"auth":"K3Y)", ")"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        Command cmd;
        EXPECT_FALSE(cmd.Parse(c.frame));
        std::string log = log_.Take();
        // A search limited to position 0 makes this a prefix test.
        EXPECT_EQ(
            log.rfind("critical proto::push_subscription_update :: error parse json (what: ", 0),
            0u)
            << log;
        while (!log.empty() && log.back() == '\n') log.pop_back();
        // The size test has to come first: with a shorter log the unsigned subtraction would wrap,
        // and compare would throw.
        EXPECT_TRUE(log.size() >= c.what.size() &&
                    log.compare(log.size() - c.what.size(), c.what.size(), c.what) == 0)
            << log;
        // The key text occurs in a well-formed frame and in a truncated one, so neither type
        // errors nor syntax errors may quote it.
        EXPECT_EQ(log.find("K3Y"), std::string::npos) << log;
    }
}

}  // namespace
