/*
 * Opens a proxy tunnel during construction and lends its socket to the base class as a raw
 * pointer, which stays null unless the tunnel opened.
 */
#include "transport/http/HttpImplProxy.h"

#include "transport/http/ProxyClient.h"
#include "transport/http/ProxyTunnelSetup.h"

namespace Transport {

HttpImplProxy::HttpImplProxy(std::string_view url, const ProxyConfig& proxy, ErrorCallback onError,
                             const HTTPClientOptions& options)
    : HttpImplBase("HttpImplProxy", url, std::move(onError), options) {
    if (host_.empty() || !proxy.enabled) return;
    proxy_ = std::make_unique<ProxyClient>(ioc_, exchange_.TunnelTimeouts());
    if (ProxyTunnelSetup::Open(*proxy_, proxy, exchange_, host_, port_, "80",
                               "Failed to connect to proxy")) {
        tunnel_ = &proxy_->GetSocket();
    }
}

HttpImplProxy::~HttpImplProxy() {
    Disconnect();
}

void HttpImplProxy::Disconnect() {
    if (proxy_) proxy_->Disconnect();
    // Cleared so that later requests stop at the base class's null check and return the empty
    // string.
    tunnel_ = nullptr;
}

}  // namespace Transport
