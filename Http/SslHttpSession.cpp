#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "Http/HttpSession.h"
#include "Http/HttpSessionImpl.h"

namespace Http {

template class http_session<ssl_http_session>;

namespace {

// Where an SSL object keeps its session while the handshake runs (asio keeps the SSL object's
// application data for itself).
int session_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

ssl_http_session::ssl_http_session(beast::tcp_stream&& stream, ssl::context& ctx,
                                   beast::flat_buffer&& buffer, Processor::IProcessor& core,
                                   ConnectionLimiter::Slot slot,
                                   std::shared_ptr<ReceiveBudget> budget, TlsHandshakes::Turn turn)
    : http_session<ssl_http_session>(stream.get_executor(), core, std::move(buffer),
                                     std::move(slot), std::move(budget)),
      stream_(std::move(stream), ctx),
      turn_(std::move(turn)) {}

void ssl_http_session::run() {
    deadline_.both_within(*this, kHandshakeTimeout);
    // A connection in its handshake still waits for its first request header.
    if (!slot_.HandOver(close_from_afar(*this, stream_.get_executor()))) return on_deadline();
    // Past the bound of handshakes in progress, the one that has waited longest gives way.
    const bool kept = turn_.MayGiveWay([weak = weak_from_this(), ex = stream_.get_executor()] {
        boost::asio::post(ex, [weak] {
            if (const auto self = weak.lock()) self->on_gave_way();
        });
    });
    if (!kept) return on_deadline();
    watch_server_flight(true);
    // The detector's bytes are the beginning of the ClientHello.
    stream_.async_handshake(
        ssl::stream_base::server, buffer_.data(),
        beast::bind_front_handler(&ssl_http_session::on_handshake, shared_from_this()));
}

void ssl_http_session::on_gave_way() {
    // A handshake that ended meanwhile made its progress: it stays.
    if (!turn_) return;
    if (refusal_log_allowed(client_ip())) {
        Common::GetLogger(Common::kErrorLogger)
            ->warn("TLS handshake of {}:{} closed to make room ({} handshakes in progress)",
                   client_ip(), client_port(), TlsHandshakes::Shared().InProgress());
    }
    on_deadline();
}

void ssl_http_session::watch_server_flight(bool on) {
    SSL* ssl = stream_.native_handle();
    SSL_set_ex_data(ssl, session_index(), on ? this : nullptr);
    SSL_set_info_callback(ssl, on ? &ssl_http_session::on_tls_state : nullptr);
}

void ssl_http_session::on_tls_state(const SSL* ssl, int where, int ret) {
    // The handshake stops to wait for the peer: once it has written, its flight is out and the
    // client has a few seconds to answer it.
    if (!(where & SSL_ST_ACCEPT) || !(where & SSL_CB_EXIT) || ret > 0) return;
    auto* self = static_cast<ssl_http_session*>(SSL_get_ex_data(ssl, session_index()));
    if (self == nullptr || self->flight_sent_) return;
    if (BIO_number_written(SSL_get_wbio(ssl)) == 0) return;
    self->flight_sent_ = true;
    self->deadline_.both_within(*self, kHandshakeAnswerTimeout);
}

void ssl_http_session::on_handshake(boost::system::error_code ec, std::size_t used) {
    watch_server_flight(false);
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
