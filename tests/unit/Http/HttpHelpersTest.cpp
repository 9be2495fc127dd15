/*
 * Checks the helpers that read requests and build replies by calling them directly on requests
 * made in memory, without a server or a connection. Most tests walk a table of inputs and compare
 * the exact text or flag that comes back, with SCOPED_TRACE naming the failing row. The later
 * tests need more around them: a log capture for the read loop's last line, and files in a
 * temporary directory for the body that streams a range. One test changes the process environment
 * and has to put it back, since the settings are shared by all tests in the process.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstdlib>
#include <sstream>

#include "Http/HttpHelpers.h"
#include "Http/NetErrors.h"
#include "Http/RangedFileBody.h"
#include "common/Config.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace Http {
namespace {

// Builds a request with just the fields given; no Host or other header is added. The 11 is Beast's
// way of writing HTTP/1.1. insert appends, so a name listed twice gives two fields, whereas the
// set used in some tests replaces the earlier value.
request Make(http::verb method, std::string target,
             std::initializer_list<std::pair<std::string, std::string>> fields = {}) {
    request req{method, target, 11};
    for (const auto& [name, value] : fields) req.insert(name, value);
    return req;
}

TEST(HttpHelpers, BearerToken) {
    struct Case {
        const char* name;
        const char* header;  // null: no Authorization header
        const char* token;
    };
    // The scheme must match by case, and the token is what stands between the first blank and the
    // next: "Bearer abc def" gives "abc", while two blanks in a row enclose nothing and give an
    // empty token.
    const Case cases[] = {{"plain", "Bearer abc", "abc"},
                          {"lower-case scheme", "bearer abc", ""},
                          {"scheme alone", "Bearer", ""},
                          {"two spaces", "Bearer  abc", ""},
                          {"extra words", "Bearer abc def", "abc"},
                          {"other scheme", "Basic abc", ""},
                          {"absent", nullptr, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null header needs its own branch: Make takes std::string values, and a std::string
        // must not be built from a null pointer.
        request req = c.header ? Make(http::verb::get, "/", {{"Authorization", c.header}})
                               : Make(http::verb::get, "/");
        EXPECT_EQ(get_bearer_token(req), c.token);
    }
}

TEST(HttpHelpers, Cookie) {
    struct Case {
        const char* header;
        const char* name;
        const char* value;
    };
    // Blanks around the name and the value are dropped, names are compared by case, and an empty
    // part, as in "x=1;;t=2", does not stop the search. A missing cookie and one without "=" look
    // the same to the caller: both give an empty string.
    const Case cases[] = {{"a=1; t = xyz ; b=2", "t", "xyz"},
                          {"a=1;t=abc=", "t", ""},  // a value holding "=" is never found
                          {"T=1", "t", ""},
                          {"t", "t", ""},
                          {"x=1;;t=2", "t", "2"},
                          {"", "t", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(get_cookie(Make(http::verb::get, "/", {{"Cookie", c.header}}), c.name), c.value);
    }
    EXPECT_EQ(get_cookie(Make(http::verb::get, "/"), "t"), "");
}

TEST(HttpHelpers, QueryToken) {
    struct Case {
        const char* target;
        const char* token;
    };
    // Names and values are both percent-decoded: "%74oken" is "token" because 0x74 is the letter
    // t. A parameter without "=", such as foo, is passed over, and the whole name has to match, so
    // "tok" finds nothing.
    const Case cases[] = {{"/x?foo&token=a%20b", "a b"},
                          {"/x?t=1&access_token=2", "1"},
                          {"/x?access_token=zz", "zz"},
                          {"/x?%74oken=enc", "enc"},
                          {"/x", ""},
                          {"/x?", ""},
                          {"/x?tok=1", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(get_query_token(c.target), c.token);
    }
}

TEST(HttpHelpers, RefreshCookie) {
    // An accepted id has 16 to 64 characters, and both ends are tried from either side. The two
    // 17-character ids below differ in their punctuation: the dot is refused, the dash and the
    // underscore pass. An empty name is the sign of refusal.
    EXPECT_EQ(refresh_cookie_name(std::string(15, 'a')), "");
    EXPECT_EQ(refresh_cookie_name(std::string(16, 'a')), "mv_refresh_" + std::string(16, 'a'));
    EXPECT_EQ(refresh_cookie_name(std::string(64, 'Z')), "mv_refresh_" + std::string(64, 'Z'));
    EXPECT_EQ(refresh_cookie_name(std::string(65, 'a')), "");
    EXPECT_EQ(refresh_cookie_name("abcdefgh.ijklmnop"), "");
    EXPECT_EQ(refresh_cookie_name("abcd-efgh_ijkl-mn"), "mv_refresh_abcd-efgh_ijkl-mn");
    // A negative lifetime becomes Max-Age=0, which makes a browser drop the cookie at once.
    EXPECT_EQ(refresh_cookie_header("c", "v", -5),
              "c=v; Path=/api/v1.0; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
    EXPECT_EQ(refresh_cookie_header("c", "v", 60),
              "c=v; Path=/api/v1.0; Max-Age=60; HttpOnly; Secure; SameSite=Strict");
}

TEST(HttpHelpers, SameOrigin) {
    struct Case {
        const char* name;
        const char* origin;  // null: none
        const char* host;
        const char* forwarded;  // null: none
        bool trust;
        bool same;
    };
    // The port belongs to the comparison and letter case does not. X-Forwarded-Host counts only
    // when the last argument vouches for the proxy; then its first entry is used with the blanks
    // trimmed, so " example:8443 , x" stands for "example:8443". The origin "null" is refused
    // although the Host has the same text, because it holds no scheme to cut off.
    const Case cases[] = {
        {"no origin", nullptr, "example:8443", nullptr, false, true},
        {"same host, other case", "https://Example:8443", "example:8443", nullptr, false, true},
        {"port differs", "https://example:8443", "example", nullptr, false, false},
        {"forwarded, trusted proxy", "https://example:8443", "example", " example:8443 , x", true,
         true},
        {"forwarded, untrusted peer", "https://example:8443", "example", "example:8443", false,
         false},
        {"no scheme", "null", "null", nullptr, false, false},
        {"path after host", "https://example/x", "example", nullptr, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        request req = Make(http::verb::post, "/", {{"Host", c.host}});
        if (c.origin) req.set(http::field::origin, c.origin);
        if (c.forwarded) req.set("X-Forwarded-Host", c.forwarded);
        EXPECT_EQ(is_same_origin_request(req, c.trust), c.same);
    }
}

TEST(HttpHelpers, TrustedProxiesComeFromTheSettings) {
    EXPECT_FALSE(is_trusted_proxy("10.0.0.1"));  // none by default
    ::setenv("MV_TRUSTED_PROXIES", "10.0.0.1, ::1", 1);
    // The settings are reloaded after the setenv and again after the unsetenv, so the list is in
    // force for the checks below and gone for tests that run later in the same process.
    Common::ReloadEnv();
    EXPECT_TRUE(is_trusted_proxy("10.0.0.1"));
    // The list holds only the plain IPv4 form; a peer seen through an IPv6 socket arrives in the
    // mapped form and has to match the same entry.
    EXPECT_TRUE(is_trusted_proxy("::ffff:10.0.0.1"));
    EXPECT_TRUE(is_trusted_proxy("::1"));
    EXPECT_FALSE(is_trusted_proxy("10.0.0.2"));
    ::unsetenv("MV_TRUSTED_PROXIES");
    Common::ReloadEnv();
}

TEST(HttpHelpers, CorsHeadersAndPreflight) {
    request plain = Make(http::verb::get, "/");
    string_response res = value("x", "text/plain", "max-age=1", plain);
    // Beast returns an empty string for a field that is not there, so comparing with "" is how
    // these tests say that a header is absent.
    EXPECT_EQ(res[http::field::access_control_allow_origin], "");
    EXPECT_EQ(res[http::field::vary], "");
    EXPECT_EQ(res["Cross-Origin-Embedder-Policy"], "credentialless");

    request fromSite = Make(http::verb::options, "/", {{"Origin", "https://a.example"}});
    string_response pre = make_cors_preflight(fromSite);
    EXPECT_EQ(pre.result_int(), 200);
    EXPECT_EQ(pre[http::field::access_control_allow_headers],
              "Content-Type, Authorization, X-Requested-With");
    // The reply names the caller's own origin instead of "*". It therefore differs from one origin
    // to the next, and Vary: Origin keeps a cache from handing one site's reply to another.
    EXPECT_EQ(pre[http::field::access_control_allow_origin], "https://a.example");
    EXPECT_EQ(pre[http::field::vary], "Origin");
    EXPECT_EQ(pre[http::field::server], "");
    EXPECT_EQ(pre[http::field::content_type], "");
    EXPECT_EQ(pre.body(), "CORS preflight successful");

    // The fixed list above is the answer to a preflight that names no headers; once the request
    // names some, those are echoed instead.
    fromSite.set(http::field::access_control_request_headers, "X-A, X-B");
    EXPECT_EQ(make_cors_preflight(fromSite)[http::field::access_control_allow_headers], "X-A, X-B");
}

TEST(HttpHelpers, HeadRepliesKeepTheLengthWithoutBody) {
    request head = Make(http::verb::head, "/");
    string_response res = value("hello", 404, "text/plain", head);
    // The length has to be taken before the body is dropped: "hello" counts 5 and "Illegal" below
    // counts 7, the lengths the same replies would have with their bodies.
    EXPECT_EQ(res[http::field::content_length], "5");
    EXPECT_TRUE(res.body().empty());
    string_response bad = bad_request(head, "Illegal");
    EXPECT_EQ(bad[http::field::content_length], "7");
    EXPECT_TRUE(bad.body().empty());
    EXPECT_EQ(bad[http::field::server], "Boost.Beast/357");
    EXPECT_EQ(bad["Cross-Origin-Opener-Policy"], "");
}

// Beast's own serializer is the reference: the hand-formatted head followed by the body must equal
// its output byte for byte, including field order, the reason phrase and the blank line that ends
// the head.
TEST(HttpHelpers, ResponseHeadIsWhatTheSerializerWrites) {
    const request get = Make(http::verb::get, "/x", {{"Origin", "https://a.example"}});
    request http10 = Make(http::verb::get, "/x");
    http10.version(10);
    string_response reasoned = value("busy", 503, "text/plain", get);
    reasoned.reason("Try Later");
    string_response unknown = value("", 299, "text/plain", get);
    string_response closing = value("bye", 200, "text/plain", get);
    closing.keep_alive(false);
    string_response repeated = value("", 200, "text/plain", get);
    // insert keeps both cookies as separate lines; set would leave only the second, and the row
    // would no longer test repeated fields.
    repeated.insert(http::field::set_cookie, "a=1");
    repeated.insert(http::field::set_cookie, "b=2");
    repeated.insert("X-Own-Field", "");
    struct Case {
        const char* name;
        string_response res;
    };
    const Case cases[] = {
        {"200 with CORS fields", value(std::string(1024, 'j'), "text/javascript", "max-age=1", get)},
        {"HEAD keeps the length", value("abc", "text/css", "max-age=1",
                                        Make(http::verb::head, "/x"))},
        {"404", value("gone", 404, "text/html", get)},
        {"HTTP/1.0", value("old", "text/plain", "no-store", http10)},
        {"own reason", reasoned},
        {"status without a name", unknown},
        {"ends the connection", closing},
        {"repeated and empty fields", repeated},
        {"bad request", bad_request(get, "Illegal request-target")},
        {"preflight", make_cors_preflight(Make(http::verb::options, "/x"))},
    };
    // The string starts out filled and is reused for every row, so a formatter that appended to it
    // instead of replacing its content would fail at the first comparison.
    std::string head = "left over from an earlier reply";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream beast;
        beast << c.res;
        format_response_head(c.res.base(), head);
        EXPECT_EQ(head + c.res.body(), beast.str());
    }
}

TEST(HttpHelpers, FileNames) {
    // The accented letter is two bytes in UTF-8, C3 and A9. The ASCII form replaces each byte,
    // hence two underscores, and the RFC 5987 form escapes each one. A hex escape swallows any hex
    // digits after it, so mind the character that follows when changing this literal.
    const std::string name = "caf\xC3\xA9 \"x\".txt";
    EXPECT_EQ(storage_filename_ascii(name), "caf__ _x_.txt");
    EXPECT_EQ(storage_filename_rfc5987(name), "caf%C3%A9%20%22x%22.txt");
    EXPECT_EQ(storage_filename_ascii(""), "download");
    EXPECT_EQ(storage_filename_rfc5987("a!#$&+-.^_`|~b"), "a!#$&+-.^_`|~b");
}

TEST(HttpHelpers, UploadJson) {
    Processor::StorageUpload ok;
    ok.ok = true;
    ok.upload_id = "u1";
    ok.blob_id = "b\"1";
    ok.offset = 5;
    ok.max_chunk_size = 10;
    ok.max_object_size = 20;
    // The quote in the blob id must be escaped in both places it appears, blob_id and url, or the
    // JSON would break. A failed upload, further down, has an error and no ids or url, yet still
    // carries the three numbers as 0.
    EXPECT_EQ(storage_upload_json(ok),
              R"({"ok":true,"upload_id":"u1","blob_id":"b\"1","url":"/api/storage/blobs/b\"1",)"
              R"("offset":5,"max_chunk_size":10,"max_object_size":20})");
    Processor::StorageUpload bad;
    bad.error = "Forbidden";
    EXPECT_EQ(
        storage_upload_json(bad),
        R"({"ok":false,"error":"Forbidden","offset":0,"max_chunk_size":0,"max_object_size":0})");
}

TEST(HttpHelpers, Paths) {
    EXPECT_EQ(query_api_cat("/api/v1.0/users"), "v1.0/users");
    EXPECT_EQ(query_api_cat("/x/y"), "");
    struct Case {
        const char* path;
        int version;
    };
    // Version 1 is recognised with a minor part, before a query and at the end of the path. Zero
    // means no supported version, whether the path names another one, like v2, or none at all.
    const Case versions[] = {{"/api/v1.0/users", 1}, {"/api/v1?x", 1}, {"/api/v2/users", 0},
                             {"/api/", 0},           {"/nothing", 0},  {"/api/v1", 1}};
    for (const Case& c : versions) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(version_api_cat(c.path), c.version);
    }
    struct Legacy {
        const char* path;
        bool legacy;
    };
    // One trailing slash is ignored, but case counts and nothing may follow the name: "/main/"
    // matches, "/main/x" does not.
    const Legacy legacy[] = {{"/main/", true}, {"/main", true},    {"/apitokens", true},
                             {"/Main", false}, {"/main/x", false}, {"/", false},
                             {"", false},      {"//", false}};
    for (const Legacy& c : legacy) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_legacy_web_control_path(c.path), c.legacy);
    }
}

TEST(HttpHelpers, LogPreview) {
    // Outside text reaches the log short, on one line, and without raw bytes.
    EXPECT_EQ(log_preview(std::string(256, 'a')), std::string(256, 'a'));
    // 8 << 20 is 8 MiB of text, cut to 256 characters and marked with "...". The check above shows
    // that exactly 256 characters pass unmarked.
    EXPECT_EQ(log_preview(std::string(8 << 20, 'a')), std::string(256, 'a') + "...");
    // Tab, newline and carriage return each become one blank. The other control bytes are spelled
    // out, so the vertical tab (0x0b) reads as \x0b.
    EXPECT_EQ(log_preview("a\tb\nc\rd\ve\f"), "a b c d\\x0be\\x0c");
    // The byte 0x1b starts a terminal escape sequence; written out as text, it cannot colour or
    // move anything on the screen of whoever reads the log.
    EXPECT_EQ(log_preview("/x\xff\xfe/\x1b[31m"), "/x\\xff\\xfe/\\x1b[31m");
}

TEST(HttpHelpers, ExpectedStreamCloses) {
    namespace net = boost::asio;
    using boost::system::error_code;
    EXPECT_TRUE(is_expected_stream_close(error_code(ECONNRESET, boost::system::system_category())));
    EXPECT_TRUE(is_expected_stream_close(net::error::eof));
    EXPECT_TRUE(is_expected_stream_close(net::error::operation_aborted));
    EXPECT_TRUE(is_expected_stream_close(net::ssl::error::stream_truncated));
    EXPECT_TRUE(is_expected_stream_close(boost::beast::http::error::end_of_stream));
    EXPECT_TRUE(is_expected_stream_close(boost::beast::websocket::error::closed));
    // A default error_code means success, and success is not a close. A broken pipe, next, is left
    // out on purpose of the expected ones, unlike the connection reset above.
    EXPECT_FALSE(is_expected_stream_close(error_code()));
    EXPECT_FALSE(is_expected_stream_close(error_code(EPIPE, boost::system::system_category())));
    EXPECT_FALSE(is_expected_stream_close(boost::beast::http::error::body_limit));
}

// The line a read loop's end leaves: a close, an ordinary end, and a bad descriptor met once the
// connection had begun to close (its socket closed under the read) are no errors; a bad
// descriptor on an open connection is one.
TEST(HttpHelpers, ReadLoopEndLine) {
    namespace net = boost::asio;
    using boost::system::error_code;
    struct Case {
        const char* name;
        error_code ec;
        bool closing;
        const char* system;  // the line on "System"; empty: none
        const char* error;   // the line on "Error"; empty: none
    };
    const Case kCases[] = {
        {"the peer's close", boost::beast::websocket::error::closed, false, "WS read closed", ""},
        {"a reset", error_code(ECONNRESET, boost::system::system_category()), false,
         "WS read disconnected", ""},
        {"a bad descriptor while closing", net::error::bad_descriptor, true, "WS read closed", ""},
        {"a bad descriptor on an open connection", net::error::bad_descriptor, false, "",
         "WS read failed"},
        {"our own abort", net::error::operation_aborted, true, "", ""},
    };
    int host = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, since the checks below also require that a log expected to
        // be silent is empty.
        mvtest::LogCapture log;
        // An address of its own per case: error lines share a budget per address.
        const std::string ip = "10.72.0." + std::to_string(++host);
        log_ws_read_end(c.ec, ip + ":5000", ip, c.closing);
        const std::string system = log.System(), error = log.Text("Error");
        // Searching for an empty string succeeds in any text, so the check also asks that the log
        // is not empty. With nothing expected and nothing logged, both sides are false and the row
        // passes; any stray line makes the left side true and fails it.
        EXPECT_EQ(system.find(c.system) != std::string::npos && !system.empty(), *c.system != 0)
            << system;
        EXPECT_EQ(error.find(c.error) != std::string::npos && !error.empty(), *c.error != 0)
            << error;
    }
}

// Streams the writer of a file body until it completes or fails.
std::string Drain(ranged_file_body::value_type& body, boost::system::error_code& ec) {
    http::header<false> h;
    ranged_file_body::writer w(h, body);
    // init has to clear ec: callers pass the same variable on after a short read, and an old error
    // left in it would keep the loop below from running at all.
    w.init(ec);
    std::string out;
    while (!ec) {
        // As in any Beast body writer, get returns a buffer together with a flag that tells
        // whether more follows, or nothing at the end. The bytes are copied out before the next
        // call, which may reuse the buffer. Bytes read before an error are still returned to the
        // caller.
        auto piece = w.get(ec);
        if (!piece) break;
        out.append(static_cast<const char*>(piece->first.data()), piece->first.size());
        if (!piece->second) break;
    }
    return out;
}

TEST(HttpHelpers, RangedFileBody) {
    mvtest::TempDir dir;
    const std::string path = dir.File("ten");
    mvtest::WriteFile(path, "0123456789");
    boost::system::error_code ec;

    ranged_file_body::value_type part;
    ASSERT_TRUE(part.open(path.c_str(), 8, 2));
    EXPECT_EQ(Drain(part, ec), "89");
    EXPECT_FALSE(ec);

    ranged_file_body::value_type tooLong;
    // Five bytes from offset 8 of a ten-byte file: open accepts the range, the two bytes that
    // exist are delivered, and then the body reports short_read instead of ending as if complete.
    ASSERT_TRUE(tooLong.open(path.c_str(), 8, 5));
    EXPECT_EQ(Drain(tooLong, ec), "89");
    EXPECT_EQ(ec, boost::beast::http::error::short_read);

    std::string big(10000, 'x');
    // The last byte differs from the rest, so a file cut short or put together wrongly at its end
    // does not compare equal.
    big[9999] = 'y';
    mvtest::WriteFile(path, big);
    ranged_file_body::value_type whole;
    ASSERT_TRUE(whole.open(path.c_str(), 0, big.size()));
    EXPECT_EQ(Drain(whole, ec), big);
    EXPECT_FALSE(ec);

    ranged_file_body::value_type missing;
    EXPECT_FALSE(missing.open(dir.File("none").c_str(), 0, 1));

    // Bodies that share one open file each send their own range: neither moves the other's.
    auto file = std::make_shared<const Common::FileHandle>(::open(path.c_str(), O_RDONLY));
    ranged_file_body::value_type head, tail;
    ASSERT_TRUE(head.assign(file, 0, 6000));
    ASSERT_TRUE(tail.assign(file, 9990, 10));
    // The tail, bytes 9990 to 9999, is drained before the head. If reading moved a position shared
    // through the descriptor, the head would start at the end of the file instead of at 0.
    EXPECT_EQ(Drain(tail, ec), big.substr(9990));
    EXPECT_EQ(Drain(head, ec), big.substr(0, 6000));
    EXPECT_FALSE(ec);
    ranged_file_body::value_type closed;
    // A default FileHandle holds no open file; assign reports that at once, before any reply is
    // built on it.
    EXPECT_FALSE(closed.assign(std::make_shared<const Common::FileHandle>(), 0, 1));
}

TEST(HttpHelpers, StoredValues) {
    mvtest::TempDir dir;
    Processor::StoredContent c;
    c.ok = true;
    c.status = 206;
    c.data = "abc";
    c.total_size = 10;
    c.content_type = "image/png";
    c.content_range = "bytes 0-2/10";
    c.file_name = "a b.png";
    request head = Make(http::verb::head, "/");
    string_response res = stored_value(c, head);
    EXPECT_EQ(res.result_int(), 206);
    EXPECT_EQ(res[http::field::content_length], "10");
    EXPECT_TRUE(res.body().empty());
    EXPECT_EQ(res["Cross-Origin-Resource-Policy"], "cross-origin");
    // The name is sent twice: quoted for clients that read only filename, and percent-encoded in
    // filename*, where the blank becomes %20.
    EXPECT_EQ(res[http::field::content_disposition],
              "inline; filename=\"a b.png\"; filename*=UTF-8''a%20b.png");

    // A record without an open file has nothing to send.
    file_response missing = stored_file_value(c, Make(http::verb::get, "/"));
    // The record still says ok and 206, but the missing file decides: the reply is a 404, and it
    // carries the stricter same-origin policy instead of the cross-origin one given to stored
    // content.
    EXPECT_EQ(missing.result_int(), 404);
    EXPECT_EQ(missing["Cross-Origin-Resource-Policy"], "same-origin");
}

// Uploaded content never runs as a page of the server's origin: every reply forbids sniffing
// and sandboxes the document, and only harmless types are shown inline.
TEST(HttpHelpers, StoredContentIsSandboxedAndSavedUnlessHarmless) {
    struct Case {
        const char* type;
        const char* name;
        const char* disposition;
    };
    // The type is judged without its parameters, so the charset does not stop text/plain from
    // being inline. SVG is saved although it is an image, since it can carry script. With an empty
    // file name, the disposition has no filename part at all.
    const Case kCases[] = {
        {"image/png", "a.png", "inline; filename=\"a.png\"; filename*=UTF-8''a.png"},
        {"text/plain; charset=utf-8", "n.txt", "inline; filename=\"n.txt\"; filename*=UTF-8''n.txt"},
        {"text/html", "x.html", "attachment; filename=\"x.html\"; filename*=UTF-8''x.html"},
        {"image/svg+xml", "x.svg", "attachment; filename=\"x.svg\"; filename*=UTF-8''x.svg"},
        {"application/octet-stream", "", "attachment"},
        {"TEXT/HTML", "", "attachment"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.type);
        Processor::StoredContent content;
        content.ok = true;
        content.status = 200;
        content.content_type = c.type;
        content.file_name = c.name;
        const string_response res = stored_value(content, Make(http::verb::get, "/"));
        // Without nosniff a browser might guess a type of its own from the bytes, and the choice
        // made from the declared type would mean little.
        EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
        // A missing header reads as an empty view, in which find returns npos, so this check fails
        // for an absent policy as well as for one without the sandbox.
        EXPECT_NE(res["Content-Security-Policy"].find("sandbox"), boost::beast::string_view::npos);
        EXPECT_EQ(res[http::field::content_disposition], c.disposition);
    }
}

}  // namespace
}  // namespace Http
