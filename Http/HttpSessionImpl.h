#pragma once

// The member definitions of http_session, included only by the two files that instantiate it
// (plain and TLS), so that each stream type compiles in a unit of its own.
#include "Http/HttpSession.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "Http/NetErrors.h"
#include "Http/RequestFraming.h"
#include "Http/WebSocketUpgrade.h"
#include "common/Logger.h"
#include "common/SourceLog.h"

namespace Http {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;

inline constexpr std::size_t kDrainChunk = 16384;
// Replies up to this size (head and body) are written as two buffers of our own. The TLS stream
// copies such a pair into one record; past 16 KiB it writes the buffers one by one, and once
// the head is written it sees an empty first buffer and writes nothing, which ends the write
// early. Larger replies go through Beast's serializer.
inline constexpr std::size_t kGatheredReplyLimit = 16384;
// Each read of a body takes what the buffer has room for: a large body is read in pieces this
// big rather than in the few bytes left beside its header.
inline constexpr std::size_t kBodyReadBuffer = 65536;
// What a chunked body may hold unparsed at once: a chunk-size line and, at its end, the whole
// trailer, which the parser takes only once all of it has arrived. Held to the size of one body
// read, a trailer stays far below what a header field can carry (64 KiB), and a larger one is
// answered 431 like a header over the limit.
inline constexpr std::size_t kChunkedPendingLimit = kBodyReadBuffer;
inline constexpr std::size_t kUnlimitedBuffer = std::numeric_limits<std::size_t>::max();

template <class Derived>
template <class Body>
void http_session<Derived>::queue::push(http::response<Body>&& res) {
    struct work_impl : work {
        work_impl(http_session& s, http::response<Body>&& m) : self(s), msg(std::move(m)) {}
        void operator()() override { self.start_write(msg); }
        http_session& self;
        http::response<Body> msg;
    };
    items_.push_back(std::make_unique<work_impl>(self_, std::move(res)));
    if (items_.size() == 1) (*items_.front())();
}

template <class Derived>
bool http_session<Derived>::queue::on_write() {
    const bool wasFull = is_full();
    items_.erase(items_.begin());
    if (!items_.empty()) (*items_.front())();
    return wasFull;
}

template <class Derived>
http_session<Derived>::http_session(const boost::asio::any_io_executor& ex,
                                    Processor::IProcessor& core, beast::flat_buffer buffer,
                                    ConnectionLimiter::Slot slot,
                                    std::shared_ptr<ReceiveBudget> budget)
    : deadline_(ex),
      buffer_(std::move(buffer)),
      slot_(std::move(slot)),
      budget_(std::move(budget)),
      core_(core),
      queue_(*this),
      hold_(budget_, slot_.peer()) {}

template <class Derived>
void http_session<Derived>::on_deadline() {
    boost::system::error_code ignored;  // the peer may have closed it already
    beast::get_lowest_layer(derived().stream()).socket().close(ignored);
}

template <class Derived>
void http_session<Derived>::learn_peer() {
    if (peer_known_) return;
    boost::system::error_code ec;
    const auto ep = beast::get_lowest_layer(derived().stream()).socket().remote_endpoint(ec);
    // A peer already gone leaves both empty, as before it was remembered.
    if (ec) return;
    peer_ip_ = ep.address().to_string();
    peer_port_ = std::to_string(ep.port());
    peer_known_ = true;
}

template <class Derived>
std::string http_session<Derived>::client_ip() {
    learn_peer();
    return peer_ip_;
}

template <class Derived>
std::string http_session<Derived>::client_port() {
    learn_peer();
    return peer_port_;
}

template <class Derived>
void http_session<Derived>::do_read() {
    buffer_.max_size(kUnlimitedBuffer);
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    parser_->header_limit(kHeaderLimit);
    // The keep-alive wait and the whole header, from now, or from when the replies still
    // leaving have left: a large reply to a slow reader is bounded by the write deadline, not
    // cut by the wait for a request the client has no reason to send yet.
    header_wait_deferred_ = !queue_.empty();
    if (!header_wait_deferred_) {
        deadline_.read_within(derived(), kHeaderTimeout);
        if (!await_header()) return;
    }
    http::async_read_header(
        derived().stream(), buffer_, *parser_,
        beast::bind_front_handler(&http_session::on_header, derived().shared_from_this()));
}

template <class Derived>
bool http_session<Derived>::await_header() {
    // Near the connection limit, a connection waiting for a request header may give way. The
    // first wait goes on from the detector's (and the TLS handshake's), keeping its place.
    auto close = close_from_afar(derived(),
                                 beast::get_lowest_layer(derived().stream()).get_executor());
    if (first_header_) {
        first_header_ = false;
        if (slot_.HandOver(std::move(close))) return true;
        // Closed to make room while it passed from the detector to this session.
        on_deadline();
        return false;
    }
    slot_.AwaitHeader(std::move(close));
    return true;
}

template <class Derived>
void http_session<Derived>::on_header(boost::system::error_code ec, std::size_t) {
    slot_.HeaderArrived();
    read_error(ec);
    deadline_.clear_read();
    header_wait_deferred_ = false;
    if (ec == http::error::end_of_stream) return derived().do_eof();
    if (ec) {
        // A keep-alive connection that stays silent until its deadline is no error.
        if (ec == beast::error::timeout && !parser_->got_some()) return;
        return on_read(ec, 0);
    }
    if (const unsigned status = framing_refusal(parser_->get())) return refuse(status);
    if (parser_->is_done()) return on_read({}, 0);
    const auto length = parser_->content_length();
    // Bytes still to come are read only for a route that takes them, past its token check; a
    // body already here whole costs nothing to take, but one larger than the smallest bound is
    // held to its route's bound all the same.
    const bool arrived = length && buffer_.size() >= *length;
    const bool within_every_limit = arrived && *length <= kSmallestBodyLimit;
    if (!within_every_limit && !beast::websocket::is_upgrade(parser_->get())) {
        request head(parser_->get().base());
        const body_rule rule = body_wanted(core_, head, request_info{client_ip()});
        if (!rule.wanted && !arrived) return answer_head(std::move(head));
        if (rule.wanted && rule.limit != 0) {
            if (length && *length > rule.limit) return refuse(413);
            parser_->body_limit(rule.limit);  // a chunked body is bounded as it comes
        }
        // A body anyone may send takes one of its address's few places for such bodies.
        if (rule.wanted && rule.from_anyone && !arrived && !hold_.Open()) {
            if (refusal_log_allowed(client_ip())) {
                Common::GetLogger(Common::kErrorLogger)
                    ->warn("HTTP request refused: {}:{} holds {} bodies that need no token",
                           client_ip(), client_port(), ReceiveBudget::kOpenBodiesPerPeer);
            }
            return refuse(503);
        }
    }
    widen_read_buffer_ = !length || *length > kBodyReadBuffer;
    // The read that ended the header brought at most one read's worth of the body, too little
    // to hold a trailer field the parser cannot store.
    if (parser_->chunked()) buffer_.max_size(std::max(kChunkedPendingLimit, buffer_.size()));
    // The whole body, from the end of the header. While its bytes keep coming it keeps its
    // place under the connection limits; once they stop, it gives way near the limit.
    deadline_.read_within(derived(), kBodyTimeout);
    body_seen_ = 0;
    if (!arrived) {
        slot_.AwaitBody(
            close_from_afar(derived(), beast::get_lowest_layer(derived().stream()).get_executor()));
    }
    read_body();
}

template <class Derived>
void http_session<Derived>::answer_head(request&& head) {
    // The body stays unread, so the connection ends after the answer (what the peer still sends
    // is drained briefly before the close); from now on it gives way near the limit first.
    parser_.reset();
    slot_.Linger(
        close_from_afar(derived(), beast::get_lowest_layer(derived().stream()).get_executor()));
    head.keep_alive(false);
    stop_reading_ = true;
    route(std::move(head));
}

template <class Derived>
void http_session<Derived>::read_body() {
    http::async_read_some(
        derived().stream(), buffer_, *parser_,
        beast::bind_front_handler(&http_session::on_body, derived().shared_from_this()));
}

template <class Derived>
void http_session<Derived>::on_body(boost::system::error_code ec, std::size_t) {
    read_error(ec);
    // Only a chunked body limits the buffer: what filled it is a chunk line or a trailer.
    if (ec == http::error::buffer_overflow) ec = http::error::header_limit;
    if (ec) return on_read(ec, 0);
    // Every body draws on the budget (and its peer's share) with the bytes that have arrived:
    // an announced Content-Length takes nothing until its bytes come, and a body's first byte
    // takes one byte, not the room its string has set aside.
    const std::size_t received = parser_->get().body().size();
    if (!hold_.GrowTo(received)) return refuse_busy();
    slot_.BodyProgress(received - body_seen_);
    body_seen_ = received;
    if (!parser_->is_done()) {
        if (widen_read_buffer_ && received >= arriving_string_body::kFirstReserve) {
            widen_read_buffer_ = false;
            buffer_.reserve(kBodyReadBuffer);
        }
        return read_body();
    }
    on_read({}, 0);
}

template <class Derived>
void http_session<Derived>::on_read(boost::system::error_code ec, std::size_t) {
    // No read is pending until the next do_read, and no body is awaited.
    deadline_.clear_read();
    slot_.HeaderArrived();
    if (ec == http::error::end_of_stream) return derived().do_eof();
    if (ec) {
        fail(ec, "read", client_ip());
        // A request over a limit or malformed is answered before the close; a peer that went
        // away or ran out of time is not.
        if (const unsigned status = read_error_status(ec)) refuse(status);
        return;
    }

    // An idle connection keeps no large read buffer.
    if (buffer_.capacity() > kBodyReadBuffer / 4 && buffer_.size() < kBodyReadBuffer / 4) {
        buffer_.shrink_to_fit();
    }
    request req = as_string_request(parser_->release());
    // The body lives on in req alone, until the request is handled.
    ReceiveBudget::Hold body = std::move(hold_);
    hold_ = ReceiveBudget::Hold(budget_, slot_.peer());
    if (boost::beast::websocket::is_upgrade(req)) {
        const auto ua = req[http::field::user_agent];
        Common::LogFromSource(
            Common::SourceLogThrottle::SharedInfo(), Common::AddressSourceKey(client_ip()),
            *Common::GetLogger(Common::kSystemLogger), spdlog::level::info,
            "HTTP upgrade request: {}:{} target={} ua={}", client_ip(), client_port(),
            log_preview(
                loggable_target(std::string_view(req.target().data(), req.target().size()))),
            ua.empty() ? std::string("-") : log_preview(std::string_view(ua.data(), ua.size())));
        // Replies to earlier pipelined requests go out before the connection changes hands.
        if (!queue_.empty()) {
            pending_upgrade_ = std::move(req);
            return;
        }
        if (derived().upgrade(req, core_)) return;
    }
    if (!req.keep_alive()) stop_reading_ = true;
    route(std::move(req));
    if (!stop_reading_ && !queue_.is_full()) do_read();
}

template <class Derived>
void http_session<Derived>::refuse(unsigned status) {
    Common::GetLogger(Common::kSystemLogger)
        ->debug("HTTP request refused: {}:{} status={}", client_ip(), client_port(), status);
    parser_.reset();
    hold_.Reset();
    // Refused, the connection ends after the answer: near the limit it gives way first.
    slot_.Linger(
        close_from_afar(derived(), beast::get_lowest_layer(derived().stream()).get_executor()));
    stop_reading_ = true;
    queue_(refusal_response(status));
}

template <class Derived>
void http_session<Derived>::refuse_busy() {
    if (refusal_log_allowed(client_ip())) {
        Common::GetLogger(Common::kErrorLogger)
            ->warn("HTTP request refused: {}:{} receive budget exhausted ({} of {} bytes held)",
                   client_ip(), client_port(), budget_ ? budget_->InUse() : 0,
                   budget_ ? budget_->limit() : 0);
    }
    refuse(503);
}

template <class Derived>
void http_session<Derived>::route(request&& req) {
    const unsigned version = req.version();
    std::string failure;
    try {
        handle_request(core_, std::move(req), queue_, request_info{client_ip()});
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown";
    }
    // The request is answered all the same, and the connection ends after the answer.
    Common::GetLogger(Common::kErrorLogger)
        ->error("HTTP request failed: {}:{} error={}", client_ip(), client_port(), failure);
    string_response res{http::status::internal_server_error, version};
    res.set(http::field::server, bsv(kServerName));
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = "Internal Server Error";
    res.content_length(res.body().size());
    stop_reading_ = true;
    queue_(std::move(res));
}

template <class Derived>
template <class Body>
void http_session<Derived>::start_write(http::response<Body>& res) {
    const bool close = res.need_eof();
    deadline_.write_within(derived(), kWriteTimeout);
    if constexpr (std::is_same_v<Body, http::string_body>) {
        if (!res.chunked() && res.body().size() < kGatheredReplyLimit) {
            format_response_head(res.base(), head_);
            if (head_.size() + res.body().size() <= kGatheredReplyLimit) {
                // Head and body leave in one gathered write (one TLS record), without the
                // general serializer's per-buffer work.
                const std::array<boost::asio::const_buffer, 2> wire{
                    boost::asio::buffer(head_), boost::asio::buffer(res.body())};
                boost::asio::async_write(
                    derived().stream(), wire,
                    beast::bind_front_handler(&http_session::on_write,
                                              derived().shared_from_this(), close));
                return;
            }
        }
    }
    http::async_write(
        derived().stream(), res,
        beast::bind_front_handler(&http_session::on_write, derived().shared_from_this(), close));
}

template <class Derived>
void http_session<Derived>::on_write(bool close, boost::system::error_code ec, std::size_t) {
    write_error(ec);
    deadline_.clear_write();
    if (ec) {
        stop_reading_ = true;
        fail(ec, "write", client_ip());
        // A reply cut short (its file ended before its announced length) or a broken stream
        // leaves the peer waiting for bytes that will never come: the connection ends now, and
        // a read already waiting for the next request with it.
        return on_deadline();
    }
    if (close) return derived().do_eof();
    const bool wasFull = queue_.on_write();
    if (header_wait_deferred_ && queue_.empty()) {
        header_wait_deferred_ = false;
        deadline_.read_within(derived(), kHeaderTimeout);
        await_header();
    }
    if (pending_upgrade_ && queue_.empty()) {
        request req = std::move(*pending_upgrade_);
        pending_upgrade_.reset();
        if (derived().upgrade(req, core_)) return;
        if (!req.keep_alive()) stop_reading_ = true;
        route(std::move(req));
        if (!stop_reading_ && !queue_.is_full()) do_read();
        return;
    }
    if (wasFull && !stop_reading_ && !pending_upgrade_) do_read();
}

}  // namespace Http
