/*
 * Checks which HTTP status a request earns by its framing alone. Raw header text goes through a
 * Beast parser set with the server's own limits, and what the parser accepts goes on to the
 * framing check; either verdict comes out as one number for the table. The other tests take the
 * status given to errors met while reading, and the reply built from a status, which has to end
 * the connection.
 */
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

#include "Http/RequestFraming.h"
#include "Http/Timeouts.h"

namespace {

namespace http = boost::beast::http;

// What the session decides for a request header: the parser's own refusal, or the framing
// check on the parsed header (0: routed).
unsigned decide(const std::string& head) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(Http::kBodyLimit);
    parser.header_limit(Http::kHeaderLimit);
    // With eager off the parser stops at the end of the header, so a head that announces a body
    // can be judged though no body follows it.
    parser.eager(false);
    boost::system::error_code ec;
    // The whole head goes in at once and must end with its blank line: a shorter text comes back
    // as need_more, which says nothing about its framing.
    parser.put(boost::asio::buffer(head), ec);
    if (ec) return Http::read_error_status(ec);
    EXPECT_TRUE(parser.is_header_done()) << head;
    return Http::framing_refusal(parser.get());
}

TEST(RequestFraming, RefusesHeadersWhoseFramingCannotBeTrusted) {
    struct Case {
        const char* name;
        std::string head;
        unsigned status;
    };
    // Chunked must come once and last: "chunked, gzip" gives 400, while "gzip, chunked" is well
    // formed but not supported and gives 501. The body limit is written out, so 8 * 1024 * 1024 =
    // 8388608 passes and one more gives 413; those two rows must change with kBodyLimit. The long
    // header is built from kHeaderLimit and follows it.
    const Case cases[] = {
        {"a plain request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
        {"a body by Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", 0},
        {"a chunked body", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
        {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"two Host fields on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
        {"Content-Length, then Transfer-Encoding identity",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: identity\r\n\r\n",
         400},
        {"Transfer-Encoding identity, then Content-Length",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\n",
         400},
        {"Content-Length, then Transfer-Encoding chunked",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         400},
        {"Transfer-Encoding chunked, then Content-Length",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         400},
        {"Transfer-Encoding identity alone",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n", 400},
        {"chunked not last",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"chunked twice",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400},
        {"an empty Transfer-Encoding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \r\n\r\n",
         400},
        {"a coding before chunked",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"codings over two fields",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"
         "\r\n",
         501},
        {"Transfer-Encoding on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
         400},
        {"two different Content-Lengths",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
        {"a Content-Length that is no number",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5x\r\n\r\n", 400},
        {"a Content-Length over the body limit",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 8388609\r\n\r\n", 413},
        {"a Content-Length at the body limit",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 8388608\r\n\r\n", 0},
        {"a header over the limit",
         "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(Http::kHeaderLimit, 'x') + "\r\n\r\n",
         431},
        {"a bad request line", "GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"a bad field", "GET / HTTP/1.1\r\nHost: a\r\nBad Field: x\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide(c.head), c.status);
    }
}

// Here 0 means no reply: the peer closed, stalled or reset, so there is no complete request to
// answer.
TEST(RequestFraming, ReadFailuresThatAreNotTheRequestsFormGetNoReply) {
    EXPECT_EQ(Http::read_error_status(http::error::end_of_stream), 0u);
    EXPECT_EQ(Http::read_error_status(http::error::partial_message), 0u);
    EXPECT_EQ(Http::read_error_status(boost::beast::error::timeout), 0u);
    EXPECT_EQ(Http::read_error_status(
                  boost::system::error_code(ECONNRESET, boost::system::system_category())),
              0u);
    // A chunked body found over the limit while it is read.
    EXPECT_EQ(Http::read_error_status(http::error::body_limit), 413u);
    // Bad chunk framing shows only while the body is read, yet it is the request's own fault and
    // gets 400.
    EXPECT_EQ(Http::read_error_status(http::error::bad_chunk), 400u);
}

TEST(RequestFraming, RefusalEndsTheConnection) {
    for (unsigned status : {400u, 413u, 431u, 501u, 503u}) {
        SCOPED_TRACE(status);
        const auto res = Http::refusal_response(status);
        EXPECT_EQ(res.result_int(), status);
        // For a reply with a Content-Length, need_eof is true only when keep-alive is off. The
        // connection has to end because bytes still to come from the refused request could be
        // taken for the next one.
        EXPECT_TRUE(res.need_eof());
        EXPECT_EQ(res[http::field::connection], "close");
        EXPECT_EQ(res.has_content_length(), true);
        // Only 503 describes a passing state, so it alone carries Retry-After.
        EXPECT_EQ(res.count(http::field::retry_after), status == 503 ? 1u : 0u);
    }
}

}  // namespace
