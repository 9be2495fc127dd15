/*
 * Sorts network errors into ordinary closes and real failures, and writes the failures within a
 * budget of lines for each source. Both fail overloads choose a source key and hand it to
 * fail_from, which drops ordinary closes before it asks the shared throttle. refusal_log_allowed
 * and the error branch of log_ws_read_end draw on that same throttle, keyed by the peer's address.
 * Allow also hands back how many lines were held, and the line then written reports that number.
 */
#include "Http/NetErrors.h"

#include <spdlog/spdlog.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "common/LogText.h"
#include "common/Logger.h"
#include "common/SourceLog.h"
#include "common/SourceLogThrottle.h"

namespace Http {

bool is_expected_stream_close(const boost::system::error_code& ec) {
    namespace net = boost::asio;
    namespace sys = boost::system;
    // Two error codes are equal only when value and category both match, so the errno values are
    // wrapped in the system category here.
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

namespace {

// peer: the address the line names, empty for the server's own steps.
void fail_from(const boost::system::error_code& ec, const char* what, std::uint64_t source,
               std::string_view peer) {
    if (is_expected_stream_close(ec)) return;
    const auto log = Common::GetLogger(Common::kErrorLogger);
    std::uint64_t held = 0;
    // The level is tested first: with warnings off, Allow is not called and no budget is spent on
    // a line that would not be written.
    if (!log->should_log(spdlog::level::warn) ||
        !Common::SourceLogThrottle::Shared().Allow(source, held)) {
        return;
    }
    if (peer.empty() && held == 0) return log->warn("{0} error: {1}", what, ec.message());
    if (peer.empty()) return log->warn("{0} error: {1} (suppressed: {2})", what, ec.message(), held);
    if (held == 0) return log->warn("{0} error: {1} (from {2})", what, ec.message(), peer);
    log->warn("{0} error: {1} (from {2}, suppressed: {3})", what, ec.message(), peer, held);
}

}  // namespace

void fail(const boost::system::error_code& ec, const char* what) {
    // Errors of the server's own steps (the listener's) share one source of their own.
    static const std::uint64_t kOwnSource = Common::SourceKey(std::string_view("front end"));
    fail_from(ec, what, kOwnSource, {});
}

// The key is made from ip as given, while the text shown is escaped; that temporary lives until
// fail_from returns, as its view needs.
void fail(const boost::system::error_code& ec, const char* what, std::string_view ip) {
    fail_from(ec, what, Common::AddressSourceKey(ip), Common::EscapeForLog(ip, 64));
}

// A true result has already spent one line of the address's budget, so ask only when about to
// write the warning.
bool refusal_log_allowed(std::string_view ip) {
    const auto log = Common::GetLogger(Common::kErrorLogger);
    std::uint64_t suppressed = 0;
    if (!log->should_log(spdlog::level::warn) ||
        !Common::SourceLogThrottle::Shared().Allow(Common::AddressSourceKey(ip), suppressed)) {
        return false;
    }
    if (suppressed != 0) log->warn("{} more refusal warnings about {} not logged", suppressed, ip);
    return true;
}

void log_ws_read_end(const boost::system::error_code& ec, std::string_view peer,
                     std::string_view ip, bool closing) {
    // This test must come before the general one: on POSIX the code is ECANCELED, which
    // is_expected_stream_close accepts, so our own abort would be logged as a disconnect.
    if (ec == boost::asio::error::operation_aborted) {
        // Our own abort of a slow consumer: already logged by the writer.
    } else if (ec == boost::beast::websocket::error::closed ||
               (closing && ec == boost::asio::error::bad_descriptor)) {
        // A bad descriptor gets here only with closing set; otherwise it goes on to the error
        // branch.
        Common::LogFromSource(Common::SourceLogThrottle::SharedInfo(),
                              Common::AddressSourceKey(ip),
                              *Common::GetLogger(Common::kSystemLogger), spdlog::level::info,
                              "WS read closed: {}", peer);
    } else if (is_expected_stream_close(ec) || ec == boost::beast::error::timeout) {
        // A peer gone silent past the idle limit (it answered no ping either) ends as one that
        // went away does.
        Common::LogFromSource(Common::SourceLogThrottle::SharedInfo(),
                              Common::AddressSourceKey(ip),
                              *Common::GetLogger(Common::kSystemLogger), spdlog::level::info,
                              "WS read disconnected: {} error={}", peer, ec.message());
    } else if (std::uint64_t held = 0;
               Common::SourceLogThrottle::Shared().Allow(Common::AddressSourceKey(ip), held)) {
        // A peer can make its reads fail at will: its lines share its address's budget.
        Common::GetLogger(Common::kErrorLogger)
            ->error("WS read failed: {} error={} (suppressed: {})", peer, ec.message(), held);
        // Asks the throttle again for the same address, so this line can be held back although the
        // one above was written.
        fail(ec, "websocket_session read", ip);
    }
}

std::string log_preview(std::string_view payload, std::size_t limit) {
    std::string flat(payload.substr(0, limit));
    for (char& c : flat) {
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    std::string out = Common::EscapeForLog(flat, limit);
    // Compares the payload, not out, since escaping can lengthen the text: with a limit of 256, a
    // payload of 256 bytes gets no dots and one of 257 does.
    if (payload.size() > limit) out += "...";
    return out;
}

}  // namespace Http
