#include "Http/NetErrors.h"

#include <spdlog/spdlog.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "common/LogText.h"
#include "common/Logger.h"
#include "common/LogThrottle.h"

namespace Http {

bool is_expected_stream_close(const boost::system::error_code& ec) {
    namespace net = boost::asio;
    namespace sys = boost::system;
    static const sys::error_code kExpected[] = {
        sys::error_code(ECONNRESET, sys::system_category()),
        sys::error_code(ECONNABORTED, sys::system_category()),
        sys::error_code(ECANCELED, sys::system_category()),
        net::error::eof,
        net::ssl::error::stream_truncated,
        boost::beast::http::error::end_of_stream,
        boost::beast::websocket::error::closed,
    };
    if (!ec) return false;
    for (const auto& e : kExpected) {
        if (ec == e) return true;
    }
    return false;
}

void fail(const boost::system::error_code& ec, const char* what) {
    if (is_expected_stream_close(ec)) return;
    Common::GetLogger(Common::kErrorLogger)->warn("{0} error: {1}", what, ec.message());
}

bool refusal_log_allowed() {
    static Common::LogThrottle throttle(std::chrono::seconds(10), 5);
    std::uint64_t suppressed = 0;
    if (!throttle.Allow(suppressed)) return false;
    if (suppressed != 0) {
        Common::GetLogger(Common::kErrorLogger)
            ->warn("{} more refusal warnings not logged", suppressed);
    }
    return true;
}

std::string log_preview(std::string_view payload, std::size_t limit) {
    std::string flat(payload.substr(0, limit));
    for (char& c : flat) {
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    std::string out = Common::EscapeForLog(flat, limit);
    if (payload.size() > limit) out += "...";
    return out;
}

}  // namespace Http
