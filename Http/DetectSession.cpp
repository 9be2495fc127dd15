#include "Http/DetectSession.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <spdlog/spdlog.h>

#include "Http/HttpSession.h"
#include "Http/NetErrors.h"
#include "Http/Timeouts.h"
#include "Http/TlsHandshakes.h"
#include "common/Logger.h"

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
    if (ec && deadline_.read_expired()) ec = beast::error::timeout;
    if (ec) {
        // A peer that connects and stays silent is dropped without a log line.
        if (ec == beast::error::timeout) return;
        boost::system::error_code ignored;  // a peer gone already shares the budget of unknowns
        const auto peer = stream_.socket().remote_endpoint(ignored);
        fail(ec, "detect", ignored ? std::string() : peer.address().to_string(ignored));
        return;
    }
    // The detection deadline goes on until the ClientHello's first record is in.
    if (isTls) return await_hello();
    deadline_.clear();
    std::make_shared<plain_http_session>(std::move(stream_), std::move(buffer_), core_,
                                         std::move(slot_), std::move(budget_))
        ->run();
}

namespace {

// A TLS record's header: type, version, length. A record carries at most 2^14 bytes of plain
// text; a ClientHello's first record is no larger.
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kMaxHelloRecord = kRecordHeader + 16384;
constexpr std::size_t kHelloReadChunk = 2048;

// The size of the first record in data, header included; 0 while its header is incomplete.
std::size_t first_record_size(const boost::asio::const_buffer& data) {
    if (data.size() < kRecordHeader) return 0;
    const auto* p = static_cast<const unsigned char*>(data.data());
    return kRecordHeader + ((std::size_t{p[3]} << 8) | p[4]);
}

}  // namespace

void detect_session::await_hello() {
    const std::size_t need = first_record_size(buffer_.cdata());
    // Larger than any hello: not TLS that we answer.
    if (need > kMaxHelloRecord) return on_deadline();
    if (need != 0 && buffer_.size() >= need) return start_tls();
    const std::size_t want = need != 0 ? need - buffer_.size() : kRecordHeader - buffer_.size();
    // A hello comes in a few reads: the buffer grows with what arrives, not with what the
    // record's header announces.
    stream_.socket().async_read_some(
        buffer_.prepare(std::min(want, kHelloReadChunk)), beast::bind_front_handler(&detect_session::on_hello_bytes,
                                                         shared_from_this()));
}

void detect_session::on_hello_bytes(boost::system::error_code ec, std::size_t bytes) {
    if (ec) {
        // A deadline or a peer that went away while its hello came: no line.
        if (deadline_.read_expired() || is_expected_stream_close(ec)) return;
        boost::system::error_code ignored;
        const auto peer = stream_.socket().remote_endpoint(ignored);
        return fail(ec, "hello", ignored ? std::string() : peer.address().to_string(ignored));
    }
    buffer_.commit(bytes);
    await_hello();
}

void detect_session::start_tls() {
    deadline_.clear();
    auto turn = TlsHandshakes::Shared().TryBegin(slot_.peer());
    if (!turn) {
        boost::system::error_code ignored;
        const auto peer = stream_.socket().remote_endpoint(ignored);
        if (!ignored && refusal_log_allowed(peer.address().to_string(ignored))) {
            const auto limits = TlsHandshakes::Shared().limits();
            Common::GetLogger(Common::kErrorLogger)
                ->warn("Connection refused: {} at the bound of TLS handshakes in progress ({} "
                       "in progress, at most {}, {} per address)",
                       peer.address().to_string(ignored),
                       TlsHandshakes::Shared().InProgress(), limits.total, limits.perAddress);
        }
        return on_deadline();
    }
    std::make_shared<ssl_http_session>(std::move(stream_), ctx_, std::move(buffer_), core_,
                                       std::move(slot_), std::move(budget_), std::move(turn))
        ->run();
}

}  // namespace Http
