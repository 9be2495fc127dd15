/*
 * Carries HTTPS requests over a TLS stream on a directly connected TCP socket. The constructor
 * works in a fixed order: TLS context, URL, TCP connect, per-connection TLS settings, handshake; a
 * failed step ends the sequence. Later requests hand exchange_ the same stream and its socket, and
 * the destructor ends with one attempt at a TLS shutdown.
 */
#include "transport/HttpsImplDirect.h"

#include "transport/TLSClientContext.h"
#include "transport/URI.h"

namespace Transport {

HttpsImplDirect::HttpsImplDirect(std::string_view url, ErrorCallback onError,
                                 const HTTPClientOptions& options)
    : exchange_("HttpsImplDirect", ioc_, options, std::move(onError)) {
    boost::system::error_code ec;
    tls_ = TLSClientContext::Make(options, ec);
    // Created before the first early return, because the request methods, IsConnected and the
    // destructor's Disconnect dereference stream_ without a null check.
    stream_ = std::make_unique<Stream>(ioc_, *tls_);

    std::string scheme;
    ParseURI(url, scheme, host_, port_);
    // With no host there is nothing to connect to: the constructor stops without calling Fail, and
    // the socket has not been opened.
    if (host_.empty()) return;
    if (port_.empty()) port_ = "443";
    if (ec) {
        // Without its trust anchors no peer could be verified: do not connect at all.
        exchange_.Fail("HttpsImplDirect", "trust store error", ec);
        return;
    }
    auto& socket = stream_->next_layer();
    if (!exchange_.ConnectDirect(socket, host_, port_)) return;

    // Must come before the handshake, since the server name travels in the client's first TLS
    // message. Zero means success.
    if (const unsigned long code =
            TLSClientContext::PrepareConnection(stream_->native_handle(), host_,
                                                options.verifyPeer)) {
        exchange_.Fail("HttpsImplDirect", "SSL_set_tlsext_host_name", static_cast<int>(code),
                       TLSClientContext::ErrorText(code));
        return;
    }
    ec = exchange_.Step(
        socket,
        [&](auto handler) {
            stream_->async_handshake(boost::asio::ssl::stream_base::client, handler);
        },
        options.handshakeTimeout);
    if (ec) {
        // The description is read from the live TLS handle, so stream_ must still exist here.
        exchange_.Fail("HttpsImplDirect", "handshake error", ec.value(),
                       TLSClientContext::DescribeHandshakeError(stream_->native_handle(), ec));
    }
}

HttpsImplDirect::~HttpsImplDirect() {
    Disconnect();
}

std::string HttpsImplDirect::Request(std::string_view target, std::string_view method,
                                     std::string_view body) {
    return exchange_.Request(*stream_, stream_->next_layer(), host_ + ":" + port_, target, method,
                             body);
}

std::string HttpsImplDirect::RequestWithProgress(std::string_view target,
                                                 std::string_view method, std::string_view body,
                                                 ProgressCallback progress) {
    return exchange_.RequestWithProgress(*stream_, stream_->next_layer(), host_ + ":" + port_,
                                         target, method, body, progress);
}

bool HttpsImplDirect::IsConnected() {
    return stream_->next_layer().is_open();
}

void HttpsImplDirect::Disconnect() {
    if (shutDown_ || !stream_->next_layer().is_open()) return;
    // Set before the shutdown starts, so a later call, including the destructor's, returns at once
    // even if this attempt fails.
    shutDown_ = true;
    // Errors are ignored: the peer may close without its own close_notify, and a silent peer
    // is cut off by the limit (which closes the socket).
    exchange_.Step(
        stream_->next_layer(), [&](auto handler) { stream_->async_shutdown(handler); },
        exchange_.Options().handshakeTimeout);
}

}  // namespace Transport
