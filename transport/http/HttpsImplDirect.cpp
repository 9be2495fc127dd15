#include "transport/http/HttpsImplDirect.h"

namespace Transport {

HttpsImplDirect::HttpsImplDirect(std::string_view url, ErrorCallback onError,
                                 const HTTPClientOptions& options)
    : HttpsImplBase("HttpsImplDirect", url, std::move(onError), options) {
    stream_ = std::make_unique<Stream>(ioc_, *tls_);
    if (host_.empty()) return;
    if (port_.empty()) port_ = "443";
    if (!TrustStoreLoaded()) return;
    if (!exchange_.ConnectDirect(stream_->next_layer(), host_, port_)) return;
    Handshake();
}

HttpsImplDirect::~HttpsImplDirect() {
    Disconnect();
}

void HttpsImplDirect::Disconnect() {
    if (shutDown_ || !stream_->next_layer().is_open()) return;
    shutDown_ = true;
    // Errors are ignored: the peer may close without its own close_notify, and a silent peer
    // is cut off by the limit (which closes the socket).
    exchange_.Close(*stream_);
}

}  // namespace Transport
