/*
 * Makes the TLS context at construction and holds back any trust store error until a derived
 * transport asks for it before connecting.
 */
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
    // Dereferences stream_, so the derived constructor must have created it first.
    exchange_.Handshake(*stream_, host_);
}

}  // namespace Transport
