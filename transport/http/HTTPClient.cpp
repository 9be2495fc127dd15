/*
 * Turns a URL and the proxy settings into one owned transport and forwards every request to it.
 * Connect has to come first: until then, and again after Disconnect, impl_ is null and the
 * forwarding methods answer with an empty string, false or 0. The settings and the error callback
 * are kept here so that each Connect can build a fresh transport from them.
 */
#include "transport/http/HTTPClient.h"

#include "transport/http/HttpImplDirect.h"
#include "transport/http/HttpImplProxy.h"
#include "transport/http/HttpsImplDirect.h"
#include "transport/http/HttpsImplProxy.h"
#include "transport/http/URI.h"

namespace Transport {

HTTPClient::HTTPClient(const ProxyConfig& proxy, ErrorCallback onError,
                       const HTTPClientOptions& options)
    : onError_(onError ? std::move(onError) : [](int, std::string_view) {}),
      proxy_(proxy),
      options_(options) {}

HTTPClient::~HTTPClient() {
    Disconnect();
}

// If a transport's constructor throws, impl_ still holds the old one, because the swap is the last
// step.
void HTTPClient::Connect(std::string_view url) {
    std::string scheme, host, port;
    ParseURI(url, scheme, host, port);
    const bool https = scheme == "https";
    std::unique_ptr<IImpl> next;
    if (proxy_.enabled) {
        if (https) {
            next = std::make_unique<HttpsImplProxy>(url, proxy_, onError_, options_);
        } else {
            next = std::make_unique<HttpImplProxy>(url, proxy_, onError_, options_);
        }
    } else if (https) {
        next = std::make_unique<HttpsImplDirect>(url, onError_, options_);
    } else {
        next = std::make_unique<HttpImplDirect>(url, onError_, options_);
    }
    impl_.swap(next);  // the old transport disconnects as it is destroyed here
}

std::string HTTPClient::Request(std::string_view target, std::string_view method,
                                std::string_view body) {
    if (!impl_) return {};
    return impl_->Request(target, method, body);
}

std::string HTTPClient::RequestWithProgress(std::string_view target, std::string_view method,
                                            std::string_view body, ProgressCallback progress) {
    if (!impl_) return {};
    return impl_->RequestWithProgress(target, method, body, std::move(progress));
}

bool HTTPClient::IsConnected() {
    return impl_ && impl_->IsConnected();
}

// The reset makes a second call return at once, as when the destructor follows an explicit
// Disconnect. LastStatus gives 0 from then on, so read the status first.
void HTTPClient::Disconnect() {
    if (!impl_) return;
    impl_->Disconnect();
    impl_.reset();
}

int HTTPClient::LastStatus() const {
    return impl_ ? impl_->LastStatus() : 0;
}

}  // namespace Transport
