#include "Http/DetectSession.h"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/detect_ssl.hpp>

#include "Http/HttpSession.h"
#include "Http/NetErrors.h"
#include "Http/Timeouts.h"

namespace Http {

namespace beast = boost::beast;

detect_session::detect_session(boost::asio::ip::tcp::socket&& socket,
                               boost::asio::ssl::context& ctx, Processor::IProcessor& core,
                               ConnectionLimiter::Slot slot, std::shared_ptr<ReceiveBudget> budget)
    : stream_(std::move(socket)),
      deadline_(stream_.get_executor()),
      ctx_(ctx),
      core_(core),
      slot_(std::move(slot)),
      budget_(std::move(budget)) {
    // Replies are written whole; waiting for more bytes to coalesce only adds latency.
    boost::system::error_code ec;
    stream_.socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
}

void detect_session::run() {
    // Near the connection limit a connection still being detected is one that may give way,
    // from its admission on: a burst of newcomers finds those before it ready to make room even
    // when their thread has not taken them up yet (a close that comes first ends the detection
    // at its start).
    slot_.AwaitHeader(close_from_afar(*this, stream_.get_executor()));
    // The socket's executor is its I/O context's, which one thread runs.
    boost::asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
        self->deadline_.read_within(*self, kDetectTimeout);
        beast::async_detect_ssl(self->stream_, self->buffer_,
                                beast::bind_front_handler(&detect_session::on_detect, self));
    });
}

void detect_session::on_deadline() {
    boost::system::error_code ignored;  // the peer may have closed it already
    stream_.socket().close(ignored);
}

void detect_session::on_detect(boost::system::error_code ec, bool isTls) {
    deadline_.clear();
    if (ec && deadline_.read_expired()) ec = beast::error::timeout;
    if (ec) {
        // A peer that connects and stays silent is dropped without a log line.
        if (ec != beast::error::timeout) fail(ec, "detect");
        return;
    }
    if (isTls) {
        std::make_shared<ssl_http_session>(std::move(stream_), ctx_, std::move(buffer_), core_,
                                           std::move(slot_), std::move(budget_))
            ->run();
        return;
    }
    std::make_shared<plain_http_session>(std::move(stream_), std::move(buffer_), core_,
                                         std::move(slot_), std::move(budget_))
        ->run();
}

}  // namespace Http
