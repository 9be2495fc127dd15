#include "Http/HttpSession.h"

#include "Http/HttpSessionImpl.h"

namespace Http {

template class http_session<ssl_http_session>;

ssl_http_session::ssl_http_session(beast::tcp_stream&& stream, ssl::context& ctx,
                                   beast::flat_buffer&& buffer, Processor::IProcessor& core,
                                   ConnectionLimiter::Slot slot,
                                   std::shared_ptr<ReceiveBudget> budget,
                                   TlsHandshakes::Turn turn)
    : http_session<ssl_http_session>(stream.get_executor(), core, std::move(buffer),
                                     std::move(slot), std::move(budget)),
      stream_(std::move(stream), ctx),
      turn_(std::move(turn)) {}

void ssl_http_session::run() {
    deadline_.both_within(*this, kHandshakeTimeout);
    // A connection in its handshake still waits for its first request header.
    if (!slot_.HandOver(close_from_afar(*this, stream_.get_executor()))) return on_deadline();
    // The detector's bytes are the beginning of the ClientHello.
    stream_.async_handshake(
        ssl::stream_base::server, buffer_.data(),
        beast::bind_front_handler(&ssl_http_session::on_handshake, shared_from_this()));
}

void ssl_http_session::on_handshake(boost::system::error_code ec, std::size_t used) {
    read_error(ec);
    deadline_.clear();
    turn_.End();
    if (ec) return fail(ec, "handshake", client_ip());
    buffer_.consume(used);
    do_read();
}

void ssl_http_session::do_eof() {
    deadline_.both_within(*this, kHandshakeTimeout);
    slot_.Linger(close_from_afar(*this, beast::get_lowest_layer(stream_).get_executor()));
    stream_.async_shutdown(
        beast::bind_front_handler(&ssl_http_session::on_shutdown, shared_from_this()));
}

void ssl_http_session::on_shutdown(boost::system::error_code ec) {
    read_error(ec);
    deadline_.clear();
    // A peer that closes without its own close_notify, or never answers, is an ordinary end.
    if (ec && ec != beast::error::timeout) fail(ec, "shutdown", client_ip());
}

bool ssl_http_session::upgrade(request& req, Processor::IProcessor& core) {
    deadline_.clear();
    return make_websocket_session(stream_, req, core, std::move(slot_), budget_);
}

}  // namespace Http
