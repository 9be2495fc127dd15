/*
 * Runs requests built in memory through the router, with a fake core behind it, and checks the
 * reply as well as what the core was asked. The fixture's Route helper builds a request, hands it
 * to handle_request with a sink that stores the replies, and returns the string reply. Each test
 * gets a fresh fixture and so a fresh core, but the rows of one table share it, which is why tests
 * that count recorded calls clear them for each row. Two tests go around Route: one asks
 * body_wanted about a header alone, the other calls the byte range parser directly.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <variant>
#include <vector>

#include "Http/Router.h"
#include "common/Base64.h"
#include "support/FakeProcessor.h"

namespace Http {
namespace {

// Takes over each reply by move and keeps the two kinds apart, so that a test can tell how many
// replies were sent and of which kind.
class CaptureSink : public reply_sink {
public:
    void operator()(string_response&& res) override { strings.push_back(std::move(res)); }
    void operator()(file_response&& res) override { files.push_back(std::move(res)); }
    std::vector<string_response> strings;
    std::vector<file_response> files;
};

class RouterTest : public ::testing::Test {
protected:
    // Routes one request and returns its one string reply.
    string_response Route(http::verb method, std::string target,
                          std::initializer_list<std::pair<std::string, std::string>> fields = {},
                          std::string body = {}) {
        // 11 is Beast's number for HTTP/1.1. No Content-Length is set, since the request reaches
        // the router as an object and is not parsed from bytes.
        request req{method, target, 11};
        // This host and port are what the same-origin tests count as the server's own origin.
        // Fields are set after it and replace an earlier one of the same name, so a row could
        // override Host but cannot send a field twice.
        req.set(http::field::host, "example:8443");
        for (const auto& [name, v] : fields) req.set(name, v);
        req.body() = std::move(body);
        CaptureSink sink;
        handle_request(core, std::move(req), sink, request_info{"127.0.0.1"});
        // A request must be answered exactly once, whichever kind the reply is. If it was a file,
        // the caller gets a default response, which reads as status 200 with an empty body, so a
        // row that expects a string reply should check the body too.
        EXPECT_EQ(sink.strings.size() + sink.files.size(), 1u);
        return sink.strings.empty() ? string_response{} : sink.strings.front();
    }

    void SetUp() override {
        Processor::StaticContent index;
        index.body = "<html>index</html>";
        index.content_type = "text/html; charset=utf-8";
        index.found = true;
        core.static_files["/index.html"] = index;
        Processor::StaticContent js;
        // Ten bytes whose value is their offset: a range reply of "234" shows at once that bytes 2
        // to 4 were sent.
        js.body = "0123456789";
        js.content_type = "text/javascript";
        js.cache_control = "max-age=86400";
        js.found = true;
        core.static_files["/assets/app.js"] = js;
    }

    mvtest::FakeProcessor core;
};

TEST_F(RouterTest, MethodAndTargetGate) {
    struct Case {
        http::verb method;
        const char* target;
        unsigned status;
        const char* body;
    };
    // Dot-dot must be caught in plain and in percent-encoded form, with hex digits in either case:
    // "%2E%2e%2Fsecret" decodes to "../secret". "%00" decodes to a NUL, which would end a file
    // name early in calls that take C strings. "x" fails for want of a leading slash. OPTIONS gets
    // its answer for a path that no route knows.
    const Case cases[] = {
        {http::verb::delete_, "/x", 400, "Unknown HTTP-method"},
        {http::verb::trace, "/", 400, "Unknown HTTP-method"},
        {http::verb::get, "/a/../b", 400, "Illegal request-target"},
        {http::verb::get, "/..", 400, "Illegal request-target"},
        {http::verb::get, "x", 400, "Illegal request-target"},
        {http::verb::get, "/assets/%2e%2e/secret", 400, "Illegal request-target"},
        {http::verb::get, "/assets/%2E%2e%2Fsecret", 400, "Illegal request-target"},
        {http::verb::get, "/assets/a%00b.js", 400, "Illegal request-target"},
        {http::verb::options, "/anything", 200, "CORS preflight successful"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        string_response res = Route(c.method, c.target);
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res.body(), c.body);
    }
}

// The names in the core are not always those in the address: client_manual_eng.pdf is served from
// the entry client_man_eng.pdf, and the x64 update from an entry ending in X64.exe. A row that
// renames one side must keep the other in step.
TEST_F(RouterTest, RouteTable) {
    core.bin_files["win_portable.zip"] = "zip";
    core.bin_files["MeridvoltaClientX64.exe"] = "exe";
    core.doc_files["client_man_eng.pdf"] = "pdf";
    core.root_ca = "PEM";
    struct Case {
        http::verb method;
        const char* target;
        unsigned status;
        const char* type;
        const char* body;  // null: not checked
    };
    // Pages of the web client such as /login or /conferences/42 have no file of their own and get
    // the index page, while a missing script gets 404, so that a browser is not handed HTML as
    // code. An unknown address gets 400 with the target as the body, query included, and with its
    // angle brackets escaped: the reply is text/html, so "<script>" sent back unescaped would run.
    const Case cases[] = {
        {http::verb::get, "/editgroup/", 410, "text/plain; charset=utf-8",
         "Legacy HTML control endpoint removed"},
        {http::verb::get, "/editgroup?x=1", 410, nullptr, nullptr},
        {http::verb::get, "/x/nettest/output", 200, "application/text", "ok"},
        {http::verb::get, "/pki/", 200, "text/html; charset=utf-8", "<html>pki</html>"},
        {http::verb::get, "/pki/rootCA.crt", 200, "application/x-x509-ca-cert", "PEM"},
        {http::verb::get, "/assets/app.js", 200, "text/javascript", "0123456789"},
        {http::verb::get, "/assets/none.js", 404, nullptr, "404"},
        {http::verb::get, "/", 200, "text/html; charset=utf-8", "<html>index</html>"},
        {http::verb::get, "//", 200, nullptr, "<html>index</html>"},
        {http::verb::get, "/login", 200, nullptr, "<html>index</html>"},
        {http::verb::get, "/conferences/42", 200, nullptr, "<html>index</html>"},
        {http::verb::get, "/main/settings", 200, nullptr, "<html>index</html>"},
        {http::verb::get, "/login?next=x", 200, nullptr, "<html>index</html>"},
        // A query is no part of the name: a page or file is served as without it.
        {http::verb::post, "/login?next=x", 200, nullptr, "<html>index</html>"},
        {http::verb::get, "/assets/app.js?v=2", 200, "text/javascript", "0123456789"},
        {http::verb::get, "/sw.js?v=2", 404, nullptr, "404"},
        {http::verb::post, "/nothing?next=x", 400, "text/html", "/nothing?next=x"},
        {http::verb::get, "/x.y<script>", 400, "text/html", "/x.y&lt;script&gt;"},
        {http::verb::get, "/download/win_portable.zip", 200, "application/zip", "zip"},
        {http::verb::get, "/a/update/x64/MeridvoltaClient.exe", 200, "application/exe", "exe"},
        {http::verb::get, "/update/MeridvoltaClient", 404, "text/plain; charset=utf-8",
         "File is not available"},
        {http::verb::get, "/doc/client_manual_eng.pdf", 200, "application/pdf", "pdf"},
        {http::verb::get, "/doc/client_manual_rus.pdf", 404, nullptr, nullptr},
        // Routes go by the path: a query naming another route is no part of it.
        {http::verb::get, "/index.html?x=/nettest/input", 200, nullptr, "<html>index</html>"},
        {http::verb::get, "/index.html?x=/api/v1.0/server_info", 200, nullptr,
         "<html>index</html>"},
        {http::verb::post, "/login?x=/api/storage/blobs", 200, nullptr, "<html>index</html>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        string_response res = Route(c.method, c.target);
        EXPECT_EQ(res.result_int(), c.status);
        // A null type, like a null body, leaves that part of the reply unchecked.
        if (c.type) {
            EXPECT_EQ(res[http::field::content_type], c.type);
        }
        if (c.body) {
            EXPECT_EQ(res.body(), c.body);
        }
    }
    // Must come after the loop, whose rows need these entries. With them gone, the same routes
    // have to say in words which file is absent.
    core.root_ca.clear();
    core.bin_files.clear();
    EXPECT_EQ(Route(http::verb::get, "/pki/rootCA.crt").body(),
              "Meridvolta Root CA is not available");
    EXPECT_EQ(Route(http::verb::get, "/win_portable.zip").body(),
              "Windows portable package is not available");
}

// For size=1 the reply is 102400 bytes, that is 100 * 1024: 102399 letters or digits and a closing
// NUL.
TEST_F(RouterTest, SpeedTestData) {
    string_response res = Route(http::verb::get, "/x/nettest/input?size=1");
    // Stops the test on a wrong size, since back() on an empty body below would be undefined.
    ASSERT_EQ(res.body().size(), 102400u);
    EXPECT_EQ(res.body().back(), '\0');
    // The bound i + 1 < size leaves out the last byte, the NUL checked above.
    for (std::size_t i = 0; i + 1 < res.body().size(); ++i) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // may hold. ASSERT ends the test at the first bad byte where EXPECT could report
        // thousands.
        ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(res.body()[i])));
    }
}

TEST_F(RouterTest, StaticRanges) {
    struct Case {
        const char* range;
        unsigned status;
        const char* body;
        const char* contentRange;
    };
    // The file has 10 bytes, offsets 0 to 9. "-2" asks for the last two, so it starts at 10 - 2 =
    // 8; "5-100" is cut to end at 9; "10-" starts past the end and gives 416 with the size alone.
    // A reversed range, several ranges or another unit is ignored, and the whole file goes out
    // with 200.
    const Case cases[] = {
        {"bytes=2-4", 206, "234", "bytes 2-4/10"}, {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-2", 206, "89", "bytes 8-9/10"},   {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},      {"bytes=4-2", 200, "0123456789", ""},
        {"bytes=0-1,3-4", 200, "0123456789", ""},  {"items=0-1", 200, "0123456789", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        string_response res = Route(http::verb::get, "/assets/app.js", {{"Range", c.range}});
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res.body(), c.body);
        // An absent field reads as an empty string, so the rows with "" also check that a whole
        // reply has no Content-Range.
        EXPECT_EQ(res[http::field::content_range], c.contentRange);
    }
}

// The core's status and body come back as the reply. What the core gets is the target after
// "/api/", query included, with a slash at the very end dropped: "/api/v1.0/users/?x=1/" becomes
// "v1.0/users/?x=1", where the slash before the question mark stays.
TEST_F(RouterTest, ApiRoute) {
    core.api_status = 201;
    core.api_reply = R"({"ok":1})";
    string_response res =
        Route(http::verb::post, "/api/v1.0/users/?x=1/", {{"Authorization", "Bearer tok"}}, "{}");
    EXPECT_EQ(res.result_int(), 201);
    EXPECT_EQ(res[http::field::content_type], "text/json; charset=utf-8");
    // ASSERT, because the lines below index into the list.
    ASSERT_EQ(core.api_calls.size(), 1u);
    EXPECT_EQ(core.api_calls[0].token, "tok");
    // The method crosses to the core as the integer value of Beast's verb, so core code has to
    // compare it with those values.
    EXPECT_EQ(core.api_calls[0].method, static_cast<int>(http::verb::post));
    EXPECT_EQ(core.api_calls[0].version, 1);
    EXPECT_EQ(core.api_calls[0].path, "v1.0/users/?x=1");

    // "/assets/apiclient.js" holds "/api": it is an API request.
    Route(http::verb::get, "/assets/apiclient.js", {{"Cookie", "t=ck"}});
    // The list still holds the first call, so this one is at index 1. Its token comes from the
    // cookie "t", as there is no Authorization field, and a path without a version gives version
    // 0.
    ASSERT_EQ(core.api_calls.size(), 2u);
    EXPECT_EQ(core.api_calls[1].token, "ck");
    EXPECT_EQ(core.api_calls[1].version, 0);
}

// A browser adds cookies to requests that other sites start, but not a bearer token. A request is
// therefore refused only when three things meet: it changes something, its token comes from the
// cookie, and Origin names another host.
TEST_F(RouterTest, CookieAuthenticatedChangesMustBeSameOrigin) {
    struct Case {
        const char* name;
        http::verb method;
        // An initializer_list does not own its pairs. They live as long as the table because the
        // table is initialised in place; a Case with a constructor, or rows copied into a
        // longer-lived container, would leave it dangling.
        std::initializer_list<std::pair<std::string, std::string>> fields;
        unsigned status;
    };
    // Each passing row takes away one of the conditions: own origin, no Origin at all, a bearer
    // token, or a GET. In the last row X-Forwarded-Host agrees with the foreign Origin, and the
    // request must still be refused: any client can write that field, so it must not stand in for
    // Host here.
    const Case cases[] = {
        {"cookie, foreign origin",
         http::verb::post,
         {{"Cookie", "t=ck"}, {"Origin", "https://evil.example"}},
         403},
        {"cookie, own origin",
         http::verb::post,
         {{"Cookie", "t=ck"}, {"Origin", "https://example:8443"}},
         200},
        {"cookie, no origin", http::verb::put, {{"Cookie", "t=ck"}}, 200},
        {"bearer, foreign origin",
         http::verb::post,
         {{"Authorization", "Bearer x"}, {"Origin", "https://evil.example"}},
         200},
        {"cookie, read",
         http::verb::get,
         {{"Cookie", "t=ck"}, {"Origin", "https://evil.example"}},
         200},
        {"cookie, forwarded host from untrusted peer",
         http::verb::post,
         {{"Cookie", "t=ck"},
          {"Origin", "https://evil.example"},
          {"X-Forwarded-Host", "evil.example"}},
         403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Route(c.method, "/api/v1.0/users", c.fields).result_int(), c.status);
    }
}

TEST_F(RouterTest, RefreshMovesTokenIntoCookie) {
    const std::string slot(20, 's');
    // The slot chosen by the client is part of the cookie's name, so sign-ins with different slots
    // can keep their refresh tokens side by side in one browser.
    const std::string cookie = "mv_refresh_" + slot;
    core.api_reply = R"({"access_token":"a","refresh_token":"r2","refresh_expires_in":99})";
    string_response res = Route(http::verb::post, "/api/v1.0/auth_refresh",
                                {{"Cookie", cookie + "=r1"}}, R"({"cookie_slot":")" + slot + "\"}");
    ASSERT_EQ(core.api_calls.size(), 1u);
    // The body had no refresh token; the router took r1 from the slot's cookie and added it, so
    // the core sees the same request as from a client that sends the token itself.
    EXPECT_EQ(core.api_calls[0].body, R"({"cookie_slot":")" + slot + R"(","refresh_token":"r1"})");
    // On the way back refresh_token and refresh_expires_in leave the body, where a script could
    // read them, and a flag says that a cookie holds the token.
    EXPECT_EQ(res.body(), R"({"access_token":"a","refresh_cookie":true})");
    // The body was rewritten after the core built it, so the length must be that of the new text;
    // a stale one would make the client wait for bytes or cut the reply.
    EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
    // Max-Age is the 99 from refresh_expires_in. HttpOnly hides the token from scripts, and the
    // path keeps it off requests outside /api/v1.0.
    EXPECT_EQ(res[http::field::set_cookie],
              cookie + "=r2; Path=/api/v1.0; Max-Age=99; HttpOnly; Secure; SameSite=Strict");

    // A client that asks for the fallback still finds the token in the body.
    string_response kept =
        Route(http::verb::post, "/api/v1.0/auth_refresh", {},
              R"({"cookie_slot":")" + slot + R"(","include_refresh_fallback":true})");
    EXPECT_NE(kept.body().find("\"refresh_token\":\"r2\""), std::string::npos);

    // Logging out must clear the cookie even when the core refuses the request, or the browser
    // would go on sending the token. An empty value with Max-Age=0 deletes it, provided that name
    // and path match those it was set with.
    core.api_status = 401;
    string_response logout =
        Route(http::verb::post, "/api/v1.0/auth_logout", {}, R"({"cookie_slot":")" + slot + "\"}");
    EXPECT_EQ(logout[http::field::set_cookie],
              cookie + "=; Path=/api/v1.0; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

TEST_F(RouterTest, RefreshBodyFaults) {
    struct Case {
        const char* name;
        std::initializer_list<std::pair<std::string, std::string>> fields;
        std::string body;
        unsigned status;
        std::size_t apiCalls;
    };
    // A field of the wrong type is refused before the core is asked, but text that is not JSON at
    // all is passed on as it is and left to the core. A foreign Origin is refused here even
    // without a cookie, unlike on the other API routes.
    const Case cases[] = {
        {"slot of wrong type", {}, R"({"cookie_slot":5})", 400, 0},
        {"fallback of wrong type", {}, R"({"include_refresh_fallback":"yes"})", 400, 0},
        {"token of wrong type", {}, R"({"refresh_token":[]})", 400, 0},
        {"malformed JSON goes on unchanged", {}, "{oops", 200, 1},
        {"foreign origin", {{"Origin", "https://evil.example"}}, "{}", 403, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected count is for one row, so calls from earlier rows must go.
        core.api_calls.clear();
        EXPECT_EQ(Route(http::verb::post, "/api/v1.0/auth_refresh", c.fields, c.body).result_int(),
                  c.status);
        EXPECT_EQ(core.api_calls.size(), c.apiCalls);
    }
}

TEST_F(RouterTest, StorageRoutes) {
    struct Case {
        const char* name;
        http::verb method;
        const char* target;
        std::initializer_list<std::pair<std::string, std::string>> fields;
        unsigned status;
        const char* call;  // the core call recorded, or "" for none
    };
    // Stays set for the whole table. With it the chunk row expects 409, so that the client can
    // tell a wrong offset from other faults, while start, completion and cancelling expect 400.
    core.upload.error = "Unexpected chunk offset";
    // Builds a token with only the two times in it; header and signature are fillers. Tokens use
    // the URL form of Base64, so the padding is stripped and '+' and '/' become '-' and '_', which
    // also lets the token stand in a query unescaped.
    const auto jwt = [](int64_t iat, int64_t exp) {
        std::string payload = Common::toBase64("{\"iat\":" + std::to_string(iat) +
                                               ",\"exp\":" + std::to_string(exp) + "}");
        while (!payload.empty() && payload.back() == '=') payload.pop_back();
        for (char& c : payload) c = c == '+' ? '-' : c == '/' ? '_' : c;
        return "h." + payload + ".s";
    };
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Lives 300 seconds in all, with 290 left, which is ample for the test to run. The expired one
    // below lives 290 seconds, just as short, so its end in the past is the only reason to refuse
    // it.
    const std::string shortToken = jwt(now - 10, now + 290);
    // Kept in named strings because the table stores c_str() pointers, which would dangle if they
    // came from temporaries.
    const std::string shortTarget = "/api/storage/blobs/xyz?t=" + shortToken;
    const std::string shortCall = "GetStoredContent(" + shortToken + "|xyz|bytes=0-1)";
    const std::string expiredTarget = "/api/storage/blobs/xyz?t=" + jwt(now - 300, now - 10);
    // In the recorded calls the first part is the token. "-" takes the place of a query token that
    // was not accepted, so the core can refuse it, whereas an empty part means that no token was
    // passed. The start row also shows how fields are read: "a%20b" is decoded to "a b", and "
    // 12x" gives 12.
    const Case cases[] = {
        {"upload without token", http::verb::post, "/api/storage/uploads?t=q", {}, 401, ""},
        {"upload start",
         http::verb::post,
         "/api/storage/uploads",
         {{"Authorization", "Bearer k"},
          {"X-Upload-Filename", "a%20b"},
          {"X-Upload-Size", " 12x"},
          {"Content-Type", "text/plain"},
          {"X-Upload-Scope", "chat"}},
         400,
         "StartStoredContentUpload(k|text/plain|a b|12|chat)"},
        {"chunk at wrong offset",
         http::verb::put,
         "/api/storage/uploads/abc",
         {{"Cookie", "t=c"}, {"X-Upload-Offset", "7"}},
         409,
         "AppendStoredContentUpload(c|abc|7|)"},
        {"complete",
         http::verb::post,
         "/api/storage/uploads/abc/complete",
         {{"Authorization", "Bearer k"}},
         400,
         "CompleteStoredContentUpload(k|abc)"},
        {"cancel",
         http::verb::post,
         "/api/storage/uploads/abc/cancel",
         {{"Authorization", "Bearer k"}},
         400,
         "CancelStoredContentUpload(k|abc)"},
        {"unknown upload operation",
         http::verb::get,
         "/api/storage/uploads/abc",
         {{"Authorization", "Bearer k"}},
         400,
         ""},
        {"create without token", http::verb::put, "/api/storage/blobs", {}, 401, ""},
        // An address carries only a short-lived signed token; any other reads as refused.
        {"read with long-lived query token",
         http::verb::get,
         "/api/storage/blobs/xyz?access_token=q",
         {{"Range", "bytes=0-1"}},
         404,
         "GetStoredContent(-|xyz|bytes=0-1)"},
        {"read with short-lived query token",
         http::verb::get,
         shortTarget.c_str(),
         {{"Range", "bytes=0-1"}},
         404,
         shortCall.c_str()},
        {"read with expired query token",
         http::verb::get,
         expiredTarget.c_str(),
         {},
         404,
         "GetStoredContent(-|xyz|)"},
        {"short form drops tokens",
         http::verb::head,
         "/storage/xyz",
         {{"Authorization", "Bearer k"}},
         404,
         "GetStoredContent(|xyz|)"},
        {"replace without token", http::verb::post, "/api/storage/blobs/xyz", {}, 401, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core.calls.clear();
        EXPECT_EQ(Route(c.method, c.target, c.fields).result_int(), c.status);
        // An empty string means that the router must answer by itself, without asking the core.
        if (*c.call) {
            ASSERT_EQ(core.calls.size(), 1u);
            EXPECT_EQ(core.calls[0], c.call);
        } else {
            EXPECT_TRUE(core.calls.empty());
        }
    }
    // A user's own unfinished uploads refuse a start with "too many requests".
    for (const char* error : {"Too many pending uploads", "Pending upload size limit exceeded"}) {
        // These are limits that pass once the user finishes or cancels an upload, hence 429 and
        // not the 400 of other failed starts.
        SCOPED_TRACE(error);
        core.upload.error = error;
        EXPECT_EQ(Route(http::verb::post, "/api/storage/uploads",
                        {{"Authorization", "Bearer k"}, {"X-Upload-Size", "5"}})
                      .result_int(),
                  429u);
    }
}

// A body still to come is read only for a route that takes one, past its checks; the answer
// to any other request does not depend on its body.
TEST_F(RouterTest, BodiesAreReadOnlyForRoutesThatTakeThem) {
    struct Case {
        const char* name;
        http::verb method;
        const char* target;
        std::initializer_list<std::pair<std::string, std::string>> fields;
        bool apiTakesBody;  // what the core says of the API request
        bool mayStore;      // whether the token names a writer
        bool wanted;
    };
    // A named variable, because copying an initializer_list does not copy its pairs: the rows that
    // use it point at this one's array.
    const std::initializer_list<std::pair<std::string, std::string>> bearer = {
        {"Authorization", "Bearer k"}};
    // Start and completion of an upload say all they need in the target and fields, so their
    // bodies are not wanted. The API rows follow the core's answer; the storage rows need a token,
    // and one that may write. The query row has to go by its path, or a static page would take a
    // body meant for a route it only names.
    const Case cases[] = {
        {"the speed test's upload", http::verb::post, "/nettest/output", {}, true, true, true},
        {"a static file", http::verb::post, "/index.html", {}, true, true, false},
        {"the entry page", http::verb::put, "/conferences/1", {}, true, true, false},
        {"a query naming an API route", http::verb::post, "/index.html?x=/api/v1.0/setup_owner",
         {}, true, true, false},
        {"a legacy page", http::verb::post, "/editgroup", {}, true, true, false},
        {"an unknown method", http::verb::delete_, "/api/v1.0/x", {}, true, true, false},
        {"an API route the core takes", http::verb::post, "/api/v1.0/register_user", {}, true,
         true, true},
        {"an API route the core refuses", http::verb::post, "/api/v1.0/x", {}, false, true,
         false},
        {"a chunk of an upload", http::verb::put, "/api/storage/uploads/u1", bearer, true, true,
         true},
        {"a chunk without a token", http::verb::put, "/api/storage/uploads/u1", {}, true, true,
         false},
        {"a chunk with a token that writes nothing", http::verb::put, "/api/storage/uploads/u1",
         bearer, true, false, false},
        {"an upload's start", http::verb::post, "/api/storage/uploads", bearer, true, true,
         false},
        {"an upload's completion", http::verb::post, "/api/storage/uploads/u1/complete", bearer,
         true, true, false},
        {"an object created", http::verb::post, "/api/storage/blobs", bearer, true, true, true},
        {"an object written by id", http::verb::put, "/api/storage/blobs/b1", bearer, true, true,
         true},
        {"an object's read", http::verb::patch, "/api/storage/blobs/b1", bearer, true, true,
         false},
        {"the short form, which writes nothing without a token", http::verb::put, "/storage/b1",
         bearer, true, true, false},
        {"a cookie-only write from another site", http::verb::post, "/api/storage/blobs",
         {{"Cookie", "t=k"}, {"Origin", "https://elsewhere"}}, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The members not named go back to their defaults, so nothing set for one row reaches the
        // next.
        core.api_body = {.taken = c.apiTakesBody};
        core.may_store_content = c.mayStore;
        // Only the header is filled in, because the decision is made while the body is still on
        // its way.
        request head{c.method, c.target, 11};
        head.set(http::field::host, "example:8443");
        for (const auto& [name, v] : c.fields) head.set(name, v);
        const body_rule rule = body_wanted(core, head, request_info{"127.0.0.1"});
        EXPECT_EQ(rule.wanted, c.wanted);
        // Only the speed test's upload is a body anyone may send among these: the core said of
        // none of its API routes that it reads the body before a token.
        EXPECT_EQ(rule.from_anyone, rule.wanted && std::string_view(c.target) == "/nettest/output");
        // Rows whose body is wanted expect 0 as well, so 0 cannot mean that no bytes are allowed;
        // it says that the route sets no bound of its own.
        EXPECT_EQ(rule.limit, 0u);
    }
    // An API route that reads its body before any token is checked, as the core says: anyone
    // may send it, and it is held to the core's bound.
    core.api_body = {.taken = true, .beforeToken = true, .most = 4096};
    request head{http::verb::post, "/api/v1.0/register_user", 11};
    head.set(http::field::host, "example:8443");
    const body_rule open = body_wanted(core, head, request_info{"127.0.0.1"});
    EXPECT_TRUE(open.wanted && open.from_anyone);
    // The core's figure has to come through unchanged, since it bounds what a sender without a
    // token can make the server hold.
    EXPECT_EQ(open.limit, 4096u);
    // Nothing was asked of the API or the store beyond those checks.
    EXPECT_TRUE(core.api_calls.empty());
    // Deciding about a body must have no effects, as the request may still be refused or broken
    // off before it is complete.
    EXPECT_TRUE(core.calls.empty());
}

TEST_F(RouterTest, ByteRanges) {
    // Empty content has no byte 0, so even the smallest range lies outside it. A suffix of zero
    // bytes, next, selects nothing and is treated alike.
    EXPECT_EQ(parse_byte_range("bytes=0-0", 0).kind, ByteRange::kUnsatisfiable);
    EXPECT_EQ(parse_byte_range("bytes=-0", 5).kind, ByteRange::kUnsatisfiable);
    // A suffix longer than the content means all of it: 9 of 5 bytes starts at 0 and must not wrap
    // below it.
    EXPECT_EQ(parse_byte_range("bytes=-9", 5).first, 0u);
    // The number is above 18446744073709551615, the largest 64-bit value. It counts as no range at
    // all, so the whole content is sent, where a wrapped number could pick a wrong offset.
    EXPECT_EQ(parse_byte_range("bytes=99999999999999999999-", 5).kind, ByteRange::kNone);
    EXPECT_EQ(parse_byte_range("", 5).kind, ByteRange::kNone);
}

}  // namespace
}  // namespace Http
