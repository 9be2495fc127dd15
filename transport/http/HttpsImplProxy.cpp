/*
 * Opens a tunnel through the proxy and then runs TLS with the URL's host inside it. A failure
 * before the handshake leaves stream_ null, so requests return the empty string.
 */
#include "transport/http/HttpsImplProxy.h"

#include "transport/http/ProxyClient.h"
#include "transport/http/ProxyTunnelSetup.h"

namespace Transport {

HttpsImplProxy::HttpsImplProxy(std::string_view url, const ProxyConfig& proxy,
                               ErrorCallback onError, const HTTPClientOptions& options)
    : HttpsImplBase("HttpsImplProxy", url, std::move(onError), options) {
    if (host_.empty() || !proxy.enabled) return;
    if (!TrustStoreLoaded()) return;
    proxy_ = std::make_unique<ProxyClient>(ioc_, exchange_.TunnelTimeouts());
    if (!ProxyTunnelSetup::Open(*proxy_, proxy, exchange_, host_, port_, "443",
                                "Failed to connect to the proxy")) {
        return;
    }
    // The socket moves out of the proxy client, so from here on stream_ owns the connection and
    // resetting it is what closes it.
    stream_ = std::make_unique<Stream>(std::move(proxy_->GetSocket()), *tls_);
    Handshake();
}

HttpsImplProxy::~HttpsImplProxy() {
    Disconnect();
}

void HttpsImplProxy::Disconnect() {
    if (proxy_) proxy_->Disconnect();
    stream_.reset();  // closes the socket without a TLS close_notify
}

}  // namespace Transport
