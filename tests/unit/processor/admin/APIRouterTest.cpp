/*
 * Sends requests through the admin API to a fake core and checks the answer, the core operation
 * reached and the log. The fixture maps token names to a user id and a grant word; a name outside
 * that map stands for an unknown token. The fake core records its operations in core_calls, which
 * tests clear between rows, and its save and settings calls can be told to fail. Together the
 * tests fix the order of decisions: version, then route, then caller, then body, with open routes
 * reading their body before a token.
 */
#include <gtest/gtest.h>

#include <string>

#include "processor/admin/API.h"
#include "processor/IProcessor.h"
#include "tests/support/AdminApiCore.h"
#include "tests/support/LogCapture.h"

namespace {

// The API takes methods as plain numbers, and they reach the log as such: a kPut request is logged
// as "method: 5".
constexpr int kGet = 2, kHead = 3, kPost = 4, kPut = 5, kPatch = 29;
// Each constant is a single bit of the grant word, from bit 20 for the owner to bit 23 for
// recordings, so grants combine with a bitwise or.
constexpr unsigned kOwner = 0x100000, kAdmin = 0x200000, kRecordings = 0x800000, kAi = 0x400000;

// logs_ is declared before t_, so it is built first and destroyed last and covers the whole life
// of the API object.
class APIRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // "forged" is left out on purpose and stands for an unknown token. "nobody" is known but
        // has no grants, which the routes answer like an unknown token. The admin carries the
        // extra bit 0x1 to show that the grant word comes back whole.
        t_.core.tokens = {{"owner", {1, kOwner}},
                          {"admin", {2, kAdmin | 0x1}},
                          {"recorder", {3, kRecordings}},
                          {"ai", {4, kAi}},
                          {"nobody", {5, 0}}};
    }
    mvtest::LogCapture logs_;
    mvtest::ApiUnderTest t_;
};

TEST_F(APIRouterTest, UnknownVersionIsRefusedBeforeAnythingElse) {
    for (const char* path : {"v2/server_info", "v1.0/server_info", "integration/rooms"}) {
        SCOPED_TRACE(path);
        // The last argument is the version number, and 0 stands for an unsupported one.
        // "v1.0/server_info" is refused too, so the number decides and not the text of the path.
        // The owner's token rules out missing rights as the cause.
        const auto r = t_.Call("owner", kGet, path, {}, 0);
        EXPECT_EQ(r.status, 501);
        EXPECT_EQ(r.body, R"({"code":501,"message":"Version unsupported"})");
    }
    EXPECT_TRUE(t_.core.core_calls.empty());
}

// Which row serves a request: raw rows look at the whole path, query included; exact rows at
// the path without query and version; the first row that matches wins.
TEST_F(APIRouterTest, RouteTables) {
    struct Case {
        int method;
        const char* path;
        const char* token;
        int status;
        const char* body;
        const char* call;  // the core operation reached, "" for none
    };
    // A token that is unknown or has no grants gets 401; one with grants but not the needed one
    // gets 403, such as "ai" on the recordings. Error bodies come in two forms, {"code","message"}
    // and {"message","result"}, and the form belongs to the route, so changing a route's form
    // breaks its clients' parsing. An exact row sees "v1.0/mail/invite?x=1" as "mail/invite",
    // while "mail/invite/extra" matches no row and gets 400.
    const Case kCases[] = {
        {kGet, "v1.0/server_info", "", 200, R"({"form":"public"})", "GetServerInfo(public)"},
        {kGet, "v1/server_info", "owner", 200, R"({"form":"full"})", "GetServerInfo(full)"},
        {kGet, "v1.0/server_info", "admin", 200, R"({"form":"full"})", "GetServerInfo(full)"},
        {kGet, "v1.0/server_info", "recorder", 200, R"({"form":"public"})",
         "GetServerInfo(public)"},
        {kGet, "v1.0/server_info", "forged", 200, R"({"form":"public"})", "GetServerInfo(public)"},
        // The raw path, query included, holds "server_info": row 1 serves it.
        {kGet, "v1.0/admin_users?x=server_info", "", 200, R"({"form":"public"})",
         "GetServerInfo(public)"},
        {kGet, "v1.0/admin_server_settings", "admin", 200, R"({"company":"Acme"})",
         "GetAdminServerSettings"},
        {kGet, "v1.0/admin_server_settings", "recorder", 403,
         R"({"code":403,"message":"Forbidden"})", ""},
        {kGet, "v1.0/admin_server_settings", "", 401, R"({"code":401,"message":"Unauthorized"})",
         ""},
        {kGet, "v1.0/admin_server_settings", "nobody", 401,
         R"({"code":401,"message":"Unauthorized"})", ""},
        {kGet, "v1.0/admin_server_settings", "forged", 401,
         R"({"code":401,"message":"Unauthorized"})", ""},
        {kGet, "v1.0/conference_list", "admin", 200, "", ""},
        {kGet, "v1.0/admin_can", "owner", 200, R"({"nodes":[]})", "GetCanStats"},
        // A GET that names a worker job is served by the worker state row.
        {kGet, "v1.0/admin_can_submit_job", "owner", 200, R"({"nodes":[]})", "GetCanStats"},
        {kGet, "v1.0/recordings", "recorder", 200, R"({"recordings":[]})", "GetRecordingsArchive"},
        {kGet, "v1.0/recordings", "ai", 403, R"({"message":"Forbidden","result":403})", ""},
        {kGet, "v1.0/recordings", "", 401, R"({"message":"Unauthorized","result":401})", ""},
        {kGet, "v1.0/recordings", "nobody", 401, R"({"message":"Unauthorized","result":401})", ""},
        // "recordings" only in the query: still the archive, as no earlier row matched.
        {kGet, "v1.0/whatever?x=recordings", "owner", 200, R"({"recordings":[]})",
         "GetRecordingsArchive"},
        {kGet, "v1.0/admin_dashboard", "recorder", 403, R"({"code":403,"message":"Forbidden"})",
         ""},
        {kGet, "v1.0/admin_users", "recorder", 403, R"({"code":403,"message":"Forbidden"})", ""},
        {kPost, "v1.0/admin_can_submit_job", "owner", 202, R"({"job":1})", "SubmitCanJob(b)"},
        {kPost, "v1.0/admin_can_submit_job", "", 401, R"({"code":401,"message":"Unauthorized"})",
         ""},
        // The token goes to logout, never to refresh.
        {kPost, "v1.0/auth_refresh", "owner", 401, R"({"code":401})", "RefreshAccessToken(b)"},
        {kPost, "v1.0/auth_logout", "owner", 200, R"({"ok":true})", "LogoutAccessToken(owner|b)"},
        // Exact rows see the path without query and version.
        {kPost, "v1.0/mail/invite?x=1", "", 401, R"({"message":"Unauthorized","result":401})", ""},
        {kPost, "/v1/mail/invite", "", 401, R"({"message":"Unauthorized","result":401})", ""},
        {kPost, "v1.0/mail/invite/extra", "", 400, R"({"code":400,"message":"Bad request"})", ""},
        {kPost, "v1.0/mail/test", "", 401, R"({"code":401,"message":"Unauthorized"})", ""},
        // Open rows that make accounts read their body before anything else.
        {kPost, "v1.0/register_user", "", 400, R"({"code":400,"message":"Bad request"})", ""},
        {kPost, "v1.0/setup_owner", "", 400, R"({"code":400,"message":"Bad request"})", ""},
        // A body without an address is refused before any mail work.
        {kPost, "v1.0/mail/test", "owner", 400,
         R"({"message":"Invalid recipient email","result":400})", ""},
        {kPost, "v1.0/admin_delete_user", "ai", 403, R"({"code":403,"message":"Forbidden"})", ""},
        {kPost, "v1.0/server_info", "", 400, R"({"code":400,"message":"Bad request"})", ""},
        {kGet, "v1.0/auth_refresh", "", 400, R"({"code":400,"message":"Bad request"})", ""},
        {kPut, "v1.0/admin_users", "owner", 400, R"({"code":400,"message":"Bad request"})", ""},
        {kHead, "v1.0/server_info", "", 400, R"({"code":400,"message":"Bad request"})", ""},
        {kPatch, "v1.0/server_info", "", 400, R"({"code":400,"message":"Bad request"})", ""},
        // Every method on a partner path goes to the partner integration, here switched off.
        {kPut, "v1.0/integration/rooms/abc?x=1", "", 404,
         R"({"message":"Integration API is disabled","result":404})", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.method) + " " + c.path + " token '" + c.token + "'");
        // The core is shared by all rows, so calls left over from the previous row would spoil the
        // comparison.
        t_.core.core_calls.clear();
        // The body "b" does two jobs: it shows up in recorded calls such as
        // "LogoutAccessToken(owner|b)", which proves that it was passed on, and it is not JSON, so
        // handlers that parse their body answer 400.
        const auto r = t_.Call(c.token, c.method, c.path, "b");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        if (*c.call) {
            EXPECT_EQ(t_.core.core_calls, std::vector<std::string>{c.call});
        } else {
            // Token lookups do not count as core operations: the 403 rows had their token looked
            // up and still expect an empty list.
            EXPECT_TRUE(t_.core.core_calls.empty());
        }
    }
}

// Every administrative route refuses a caller without an administrator bit, before its
// handler runs.
TEST_F(APIRouterTest, AdministrativeRoutesCheckTheCaller) {
    // Routes are listed by hand, so a new administrative route is covered here just after it is
    // added with its method.
    const std::pair<int, const char*> kAdminRoutes[] = {
        {kGet, "access_policy"},
        {kGet, "admin_dashboard"},
        {kGet, "admin_server_settings"},
        {kGet, "admin_users"},
        {kGet, "admin_groups"},
        {kGet, "admin_conferences"},
        {kGet, "admin_can"},
        {kGet, "group_list"},
        {kGet, "user_list"},
        {kGet, "conference_list"},
        {kPost, "mail/test"},
        {kPost, "create_group"},
        {kPost, "admin_save_group"},
        {kPost, "admin_delete_group"},
        {kPost, "edit_group"},
        {kPost, "delete_group"},
        {kPost, "create_user"},
        {kPost, "admin_save_user"},
        {kPost, "admin_save_server_settings"},
        {kPost, "admin_delete_user"},
        {kPost, "edit_user"},
        {kPost, "redirect_user"},
        {kPost, "delete_user"},
        {kPost, "send_message"},
        {kPost, "admin_save_conference_members"},
        {kPost, "admin_save_conference"},
        {kPost, "admin_delete_conference"},
        {kPost, "admin_shutdown_conference"},
        {kPost, "admin_kick_conference_member"},
        {kPost, "admin_can_submit_job"},
        {kPost, "admin_can_cancel_job"},
    };
    for (const auto& [method, route] : kAdminRoutes) {
        const std::string path = std::string("v1.0/") + route;
        SCOPED_TRACE(path);
        // Without a token the answer is 401; a recorder is known but has no administrator bit and
        // gets 403. For administrators the checks just exclude a refusal, because the calls carry
        // no body and what a handler then answers, often an error about its input, differs from
        // route to route.
        EXPECT_EQ(t_.Call("", method, path).status, 401);
        EXPECT_EQ(t_.Call("recorder", method, path).status, 403);
        EXPECT_NE(t_.Call("admin", method, path).status, 401);
        EXPECT_NE(t_.Call("owner", method, path).status, 403);
    }
}

// Which bodies are read, and which of them before any token: an open route's handler reads its
// body before it looks at a token (if it looks at one at all), so whoever sends it, with a
// token or not, holds a body that anyone may send, bounded small; an administrators' route reads
// a body only for an administrator's token.
TEST_F(APIRouterTest, BodiesAreReadBeforeATokenOnlyByOpenRoutes) {
    // The bound comes from the API's own constant, so the test follows when the limit changes.
    constexpr std::uint64_t kSmall = Processor::APIBodyRule::kSmallBody;
    struct Case {
        int method;
        const char* path;
        const char* token;
        int version;
        bool taken, beforeToken;
        std::uint64_t most;
    };
    // For open routes the token makes no difference: none, a forged one and an administrator's
    // give the same rule. For create_user it decides: the admin's body is taken, the recorder's is
    // not. "most" is 0 both where no body is taken and where an administrator's is, so a caller
    // has to look at "taken" before reading a meaning into it.
    const Case kCases[] = {
        {kPost, "v1.0/register_user", "", 1, true, true, kSmall},
        {kPost, "v1.0/auth_refresh", "", 1, true, true, kSmall},
        {kPost, "v1.0/auth_logout", "owner", 1, true, true, kSmall},
        {kPost, "v1.0/password_reset/request", "", 1, true, true, kSmall},
        {kPost, "v1.0/password_reset/confirm", "", 1, true, true, kSmall},
        {kPost, "v1.0/setup_owner", "", 1, true, true, kSmall},
        {kPost, "v1.0/mail/invite", "admin", 1, true, true, kSmall},
        {kPost, "v1.0/conference_review", "forged", 1, true, true, kSmall},
        {kPost, "v1.0/conference_transcriber_start", "", 1, true, true, kSmall},
        {kGet, "v1.0/server_info", "", 1, true, true, kSmall},
        {kPost, "v1.0/create_user", "admin", 1, true, false, 0},
        {kPost, "v1.0/admin_save_server_settings", "owner", 1, true, false, 0},
        {kPost, "v1.0/create_user", "", 1, false, false, 0},
        {kPost, "v1.0/create_user", "recorder", 1, false, false, 0},
        {kPost, "v1.0/no_such_route", "", 1, false, false, 0},
        {kPost, "v2/register_user", "", 0, false, false, 0},
        {kPut, "v1.0/register_user", "", 1, false, false, 0},
        // The integration is off here: none of its routes reads a body.
        {kPost, "v1.0/integration/auth/token", "", 1, false, false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        // The question is put with token, method, version and path alone, so it can be answered
        // before any of the body has been read.
        const Processor::APIBodyRule rule = t_.api.TakesBody(c.token, c.method, c.version, c.path);
        EXPECT_EQ(rule.taken, c.taken);
        EXPECT_EQ(rule.beforeToken, c.beforeToken);
        EXPECT_EQ(rule.most, c.most);
    }
}

// The control byte 0x01 has to appear in the log as the four characters \x01. Unescaped, a line
// feed in a request could split the entry or imitate another one. Of the body the line gives the
// size, 5 for "12345", and not the content.
TEST_F(APIRouterTest, UnmatchedRequestsLogOneEscapedLine) {
    t_.Call("", kPut, "v1.0/admin_users?q=\x01", "12345");
    EXPECT_TRUE(logs_.Contains(
        "API bad request (method: 5, version: 1, query: 'v1.0/admin_users?q=\\x01', body_size: 5)"))
        << logs_.Text();
}

// Saving passes two checks. The API tests the form, meaning valid JSON, an object and the right
// type for each setting, and refuses without calling the core; the core then judges the values and
// may give a reason.
TEST_F(APIRouterTest, SavingSettings) {
    struct Case {
        const char* name;
        const char* body;
        bool core_ok;
        const char* core_error;
        int status;
        const char* reply;
        bool core_called;
    };
    // A refusal with a reason is the caller's mistake and gives 400; one with an empty reason
    // gives 500. The port 4294967297 is 2^32 + 1 and would turn into 1 if it were cut to 32 bits.
    // A port sent as text is refused here, although the core alone would accept the document and
    // keep the current port. Read-only members are not type-checked, so a page can send back the
    // whole document it received.
    const Case kCases[] = {
        {"taken", R"({"company":"Acme"})", true, "", 200, R"({"message":"OK","result":200})", true},
        {"refused with a reason", R"({"company":""})", false, "Company and server id are required",
         400, R"({"message":"Company and server id are required","result":400})", true},
        {"not stored (no reason: the server's fault)", R"({"company":"Acme"})", false, "", 500,
         R"({"message":"Server settings were not saved","result":500})", true},
        {"not JSON", "{", true, "", 400, R"({"message":"Bad request","result":400})", false},
        {"not an object", "[1]", true, "", 400, R"({"message":"Bad request","result":400})", false},
        {"text not UTF-8", "{\"company\":\"\xFF\"}", true, "", 400,
         R"({"message":"Bad request","result":400})", false},
        {"a text as a number", R"({"company":5})", true, "", 400,
         R"({"message":"Setting company has the wrong type","result":400})", false},
        {"a flag as a number", R"({"mail_enabled":1})", true, "", 400,
         R"({"message":"Setting mail_enabled has the wrong type","result":400})", false},
        {"a number as a text", R"({"command_port":"8443"})", true, "", 400,
         R"({"message":"Setting command_port has the wrong type","result":400})", false},
        {"a number beyond 32 bits", R"({"command_port":4294967297})", true, "", 400,
         R"({"message":"Setting command_port has the wrong type","result":400})", false},
        {"a size below zero", R"({"storage_max_object_size":-1})", true, "", 400,
         R"({"message":"Setting storage_max_object_size has the wrong type","result":400})", false},
        {"read-only members pass", R"({"server_version":1,"system":false})", true, "", 200,
         R"({"message":"OK","result":200})", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        t_.core.core_calls.clear();
        // Rows that the API refuses by itself leave the core set to succeed, so their 400 cannot
        // have come from the core.
        t_.core.save_ok = c.core_ok;
        t_.core.save_error = c.core_error;
        const auto r = t_.Call("owner", kPost, "v1.0/admin_save_server_settings", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
        EXPECT_EQ(t_.core.core_calls.size(), c.core_called ? 1u : 0u);
    }
}

// A handler that fails answers in its route's form, never with silence.
TEST_F(APIRouterTest, FailingHandlersAnswer) {
    // A JSON exception thrown inside the handler counts as bad input and gives 400, even though
    // this request has no body.
    t_.core.throw_from_settings = "json";
    auto r = t_.Call("owner", kGet, "v1.0/admin_server_settings");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"code":400,"message":"Bad request"})");

    // Any other failure gives 500. Its text, "disk on fire", goes to the log together with the
    // route name, while the caller sees just "Internal error".
    t_.core.throw_from_settings = "other";
    r = t_.Call("owner", kGet, "v1.0/admin_server_settings");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"code":500,"message":"Internal error"})");
    EXPECT_TRUE(logs_.Contains("API::Handle :: route admin_server_settings failed: disk on fire"));
}

// An unknown token is not an error here: it yields no grants and the owner -1, which is none of
// the ids in the fixture. Callers have to check for these values.
TEST_F(APIRouterTest, TokenOwnerAndGrants) {
    EXPECT_EQ(t_.api.GetTokenGrants("admin"), kAdmin | 0x1);
    EXPECT_EQ(t_.api.GetTokenOwner("admin"), 2);
    EXPECT_EQ(t_.api.GetTokenGrants("forged"), 0u);
    EXPECT_EQ(t_.api.GetTokenOwner("forged"), -1);
}

}  // namespace
