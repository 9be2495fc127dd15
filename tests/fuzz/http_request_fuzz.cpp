// Outside bytes as an HTTP request: the parser with the session's limits, the framing checks,
// then the router and its helpers. Every complete request that passes the checks gets exactly
// one reply; nothing crashes.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Http/RequestFraming.h"
#include "Http/Router.h"
#include "Http/Timeouts.h"
#include "tests/support/FakeProcessor.h"

namespace {

class CountingSink : public Http::reply_sink {
public:
    void operator()(Http::string_response&&) override { ++count; }
    void operator()(Http::file_response&&) override { ++count; }
    int count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace http = boost::beast::http;
    http::request_parser<http::string_body> parser;
    parser.body_limit(Http::kBodyLimit);
    parser.header_limit(Http::kHeaderLimit);
    parser.eager(true);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec) {
        (void)Http::read_error_status(ec);
        return 0;
    }
    if (!parser.is_done()) return 0;
    // As in the session: a request whose framing is refused never reaches the router.
    if (Http::framing_refusal(parser.get()) != 0) return 0;

    Http::request req = parser.release();
    const std::string target(req.target());
    (void)Http::get_query_token(target);
    (void)Http::get_cookie(req, "t");
    (void)Http::parse_byte_range(std::string(req[http::field::range]), 100);

    static mvtest::FakeProcessor core;
    core.api_reply = std::string(req.body());  // the refresh route re-reads the core's reply
    core.calls.clear();
    core.api_calls.clear();
    CountingSink sink;
    Http::handle_request(core, std::move(req), sink, Http::request_info{"127.0.0.1"});
    if (sink.count != 1) std::abort();
    return 0;
}
