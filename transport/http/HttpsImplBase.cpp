#include "transport/http/HttpsImplBase.h"

#include "transport/http/TLSClientContext.h"

namespace Transport {

HttpsImplBase::HttpsImplBase(std::string className, std::string_view url, ErrorCallback onError,
                             const HTTPClientOptions& options)
    : HttpImplBase(std::move(className), url, std::move(onError), options) {
    tls_ = TLSClientContext::Make(options, trustStoreError_);
}

HttpsImplBase::~HttpsImplBase() = default;

bool HttpsImplBase::TrustStoreLoaded() {
    if (!trustStoreError_) return true;
    exchange_.Fail(exchange_.ClassName(), "trust store error", trustStoreError_);
    return false;
}

void HttpsImplBase::Handshake() {
    const std::string& where = exchange_.ClassName();
    const HTTPClientOptions& options = exchange_.Options();
    if (const unsigned long code = TLSClientContext::PrepareConnection(
            stream_->native_handle(), host_, options.verifyPeer)) {
        exchange_.Fail(where, "SSL_set_tlsext_host_name", static_cast<int>(code),
                       TLSClientContext::ErrorText(code));
        return;
    }
    const auto ec = exchange_.Step(
        stream_->next_layer(),
        [&](auto handler) {
            stream_->async_handshake(boost::asio::ssl::stream_base::client, handler);
        },
        options.handshakeTimeout);
    if (ec) {
        exchange_.Fail(where, "handshake error", ec.value(),
                       TLSClientContext::DescribeHandshakeError(stream_->native_handle(), ec));
    }
}

}  // namespace Transport
