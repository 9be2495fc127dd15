#include "Http/HttpSession.h"

#include "Http/HttpSessionImpl.h"

namespace Http {

template class http_session<plain_http_session>;

plain_http_session::plain_http_session(beast::tcp_stream&& stream, beast::flat_buffer&& buffer,
                                       Processor::IProcessor& core, ConnectionLimiter::Slot slot,
                                       std::shared_ptr<ReceiveBudget> budget)
    : http_session<plain_http_session>(stream.get_executor(), core, std::move(buffer),
                                       std::move(slot), std::move(budget)),
      stream_(std::move(stream)) {}

void plain_http_session::run() { do_read(); }

void plain_http_session::do_eof() {
    boost::system::error_code ec;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    // The peer may already be gone; the socket closes with the session either way.
    if (ec) return;
    // Input the peer still sends (the rest of a refused body, requests behind it) is read and
    // dropped for a moment: a socket closed with unread input resets the connection, and the
    // reset can reach the peer before it has read the reply.
    deadline_.read_within(*this, kLingerTimeout);
    slot_.Linger(close_from_afar(*this, stream_.get_executor()));
    drain();
}

void plain_http_session::drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(kDrainChunk),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                // Any end (the peer's close, the deadline) ends the session.
                                if (!ec) self->drain();
                            });
}

bool plain_http_session::upgrade(request& req, Processor::IProcessor& core) {
    deadline_.clear();
    return make_websocket_session(stream_, req, core, std::move(slot_), budget_);
}

}  // namespace Http
