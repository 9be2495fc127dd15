/*
 * Covers both halves of the single sign-on exchange: the request with its step, service name and
 * token, and the response with its status, token, user and error. The writers are compared with
 * exact frames, and full records make a round trip. The read tests share a fixture that captures
 * the error log, since Parse turns each failure they try into one logged line and a false result.
 * They also check that token text from a broken frame stays out of the log.
 */
#include "proto/CmdSsoNegotiate.h"

#include <gtest/gtest.h>

#include <string>

#include "CmdTestUtil.h"
#include "ProtoTestUtil.h"

namespace cmd_sso_negotiate_test {

namespace Req = Proto::SSO_NEGOTIATE_REQUEST;
namespace Resp = Proto::SSO_NEGOTIATE_RESPONSE;
using Resp::SSOStatus;
using namespace CmdTest;

TEST(CmdSsoNegotiateTest, Writers) {
    struct Case {
        std::string got;
        std::string frame;
    };
    // Request members are left out at zero or empty, so a default request has an empty body. In
    // the response, status is written even when it is 0, while the other members are dropped at
    // their defaults. Slashes are escaped, also inside tokens, but '+' and '=' are not. A status
    // of -1 is written as unsigned, giving 4294967295.
    const Case kCases[] = {
        {Req::Command().Serialize(), R"({"sso_negotiate_request":{}})"},
        {Req::Command(3, "", "").Serialize(), R"({"sso_negotiate_request":{"step":3}})"},
        {Req::Command(0, "svc", "").Serialize(), R"({"sso_negotiate_request":{"spn":"svc"}})"},
        {Req::Command(0, "", "YII=").Serialize(),
         R"({"sso_negotiate_request":{"in_token_b64":"YII="}})"},
        {Req::Command(0, "HTTP/host", "a+b/").Serialize(),
         R"({"sso_negotiate_request":{"spn":"HTTP\/host","in_token_b64":"a+b\/"}})"},
        {Req::Command(4294967295u, "s", "t").Serialize(),
         R"({"sso_negotiate_request":{"step":4294967295,"spn":"s","in_token_b64":"t"}})"},
        {Resp::Command().Serialize(), R"({"sso_negotiate_response":{"status":0}})"},
        {Resp::Command(SSOStatus::Continue, "", "", "", 0).Serialize(),
         R"({"sso_negotiate_response":{"status":2}})"},
        {Resp::Command(SSOStatus::Error, "", "", "gss_accept_sec_context", 851968).Serialize(),
         R"({"sso_negotiate_response":{"status":3,"error":"gss_accept_sec_context","err_code":851968}})"},
        {Resp::Command(SSOStatus::Ok, "oYG=", "anna@EXAMPLE.ORG", "", 0).Serialize(),
         R"({"sso_negotiate_response":{"status":1,"out_token_b64":"oYG=","user":"anna@EXAMPLE.ORG"}})"},
        {Resp::Command(SSOStatus::Undefined, "", "u", "", 0).Serialize(),
         R"({"sso_negotiate_response":{"status":0,"user":"u"}})"},
        {Resp::Command(SSOStatus{-1}, "", "", "", 0).Serialize(),
         R"({"sso_negotiate_response":{"status":4294967295}})"},
    };
    for (const Case& c : kCases) EXPECT_EQ(c.got, c.frame);
}

TEST(CmdSsoNegotiateTest, RoundTrips) {
    // Each member has a value other than its default, so one that was skipped by the writer or the
    // reader would make the records differ.
    const Req::Command req(7, ProtoTest::NastyText(), "YIIB+w==");
    Req::Command reqBack;
    EXPECT_TRUE(reqBack.Parse(req.Serialize()));
    EXPECT_EQ(reqBack, req);
    const Resp::Command resp(SSOStatus::Error, "tok", ProtoTest::NastyText(), "e", 851968);
    Resp::Command respBack;
    EXPECT_TRUE(respBack.Parse(resp.Serialize()));
    EXPECT_EQ(respBack, resp);
}

class CmdSsoNegotiateReadTest : public ::testing::Test {
protected:
    // Declared in the fixture so that capturing starts before the test body makes its first parse.
    mvtest::LogCapture log_{ProtoTest::kErrorLog};
};

// Nothing leaves Parse: every error is one critical line and false.
TEST_F(CmdSsoNegotiateReadTest, RequestReader) {
    struct Case {
        const char* frame;
        bool ok;
        std::string log;  // the line's start, or "" for none
        uint32_t step;
        std::string token;
    };
    // A null or array body reads as an empty request. Step takes true as 1, cuts 2.9 to 2 and
    // keeps the low 32 bits, so 4294967301, which is 2^32 + 5, becomes 5. Step is stored before
    // the token is read: with a null token the parse fails, but step is already 1. In the last
    // frame the text ends inside the token, which makes it a syntax error.
    const Case kCases[] = {
        {R"({"sso_negotiate_request":{}})", true, "", 0, ""},
        {R"({"sso_negotiate_request":null})", true, "", 0, ""},
        {R"({"sso_negotiate_request":[1,2]})", true, "", 0, ""},
        {R"({"sso_negotiate_request":{"step":true,"in_token_b64":"YII="}})", true, "", 1, "YII="},
        {R"({"sso_negotiate_request":{"step":2.9}})", true, "", 2, ""},
        {R"({"sso_negotiate_request":{"step":4294967301}})", true, "", 5, ""},
        {R"({"sso_negotiate_request":{"step":"2"}})", false,
         "critical proto::sso_negotiate_request :: parse error "
         "(what:[json.exception.type_error.302] "
         "type must be number, but is string)",
         0, ""},
        {R"({"sso_negotiate_request":{"step":1,"in_token_b64":null}})", false,
         "critical proto::sso_negotiate_request :: parse error "
         "(what:[json.exception.type_error.302] "
         "type must be string, but is null)",
         1, ""},
        {R"({"other":{}})", false,
         "critical proto::sso_negotiate_request :: parse error (what:map::at)", 0, ""},
        {R"([])", false,
         "critical proto::sso_negotiate_request :: parse error "
         "(what:[json.exception.type_error.302] "
         "type must be object, but is array)",
         0, ""},
        {R"({"sso_negotiate_request":{"in_token_b64":"SECRETTOKEN)", false,
         "critical proto::sso_negotiate_request :: parse error (byte:", 0, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        Req::Command cmd;
        EXPECT_EQ(cmd.Parse(c.frame), c.ok);
        // Compared after failed parses too, because a false result does not mean that the record
        // is untouched.
        EXPECT_EQ(cmd.step, c.step);
        EXPECT_EQ(cmd.in_token_b64, c.token);
        const std::string log = log_.Take();
        if (c.log.empty()) {
            // A successful read must leave the log empty, so tolerated oddities such as a
            // fractional step are not reported.
            EXPECT_EQ(log, "");
        } else {
            EXPECT_EQ(log.rfind(c.log, 0), 0u) << log;
            // Just the start of the line is pinned above, so this search covers the rest of it for
            // the token text.
            EXPECT_EQ(log.find("SECRETTOKEN"), std::string::npos) << log;
        }
    }
}

TEST_F(CmdSsoNegotiateReadTest, ResponseReader) {
    Resp::Command cmd;
    EXPECT_TRUE(
        cmd.Parse(R"({"sso_negotiate_response":{"status":3.5,"error":"e","err_code":-1,"x":[]}})"));
    // Status 3.5 is cut to 3, which is Error, and err_code -1 wraps to 4294967295. The unknown
    // member x is ignored.
    EXPECT_EQ(cmd, Resp::Command(SSOStatus::Error, "", "", "e", 4294967295u));
    EXPECT_FALSE(cmd.Parse(R"({"sso_negotiate_response":{"user":5}})"));
    // The two failures differ in their label: a wrong type is logged with "what:", a syntax error
    // with "byte:".
    EXPECT_EQ(log_.Take().rfind("critical proto::sso_negotiate_response :: parse error (what:", 0),
              0u);
    EXPECT_FALSE(cmd.Parse("{"));
    EXPECT_EQ(log_.Take().rfind("critical proto::sso_negotiate_response :: parse error (byte:", 0),
              0u);
    // Runs the shared table of 32-bit cases, which pairs a JSON value with the number it should
    // give or with an error text.
    for (const auto& [value, expected] : kU32) {
        Resp::Command c;
        const bool ok = c.Parse(R"({"sso_negotiate_response":{"err_code":)" + value + "}}");
        // Parse returns just a bool, so the detailed error is gone by now. Expected texts that
        // start with "302" are therefore reduced to "error" before the comparison.
        EXPECT_EQ(ok ? Num(c.err_code) : "error",
                  expected.rfind("302", 0) == 0 ? "error" : expected)
            << value;
    }
}

}  // namespace
