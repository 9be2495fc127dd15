/*
 * Sends HTTP requests through a proxy tunnel opened in the constructor. tunnel_ is set only when
 * that succeeds, and both request methods check it through IsConnected before using it. Disconnect
 * clears it and no method sets it again, so connecting anew takes a new object.
 */
#include "transport/HttpImplProxy.h"

#include "transport/ProxyClient.h"
#include "transport/ProxyTunnelSetup.h"
#include "transport/URI.h"

namespace Transport {

HttpImplProxy::HttpImplProxy(std::string_view url, const ProxyConfig& proxy, ErrorCallback onError,
                             const HTTPClientOptions& options)
    : exchange_("HttpImplProxy", ioc_, options, std::move(onError)) {
    std::string scheme;
    ParseURI(url, scheme, host_, port_);
    // There is no fallback to a direct connection: with the proxy disabled tunnel_ stays null and
    // every request returns an empty string.
    if (host_.empty() || !proxy.enabled) return;
    proxy_ = std::make_unique<ProxyClient>(ioc_, options.proxy);
    targetConnected_ = ProxyTunnelSetup::Open(*proxy_, proxy, exchange_, host_, port_, "80",
                                              "Failed to connect to proxy");
    // Points into proxy_, so it must not be used after proxy_ is gone.
    if (targetConnected_) tunnel_ = &proxy_->GetSocket();
}

HttpImplProxy::~HttpImplProxy() {
    Disconnect();
}

std::string HttpImplProxy::Request(std::string_view target, std::string_view method,
                                   std::string_view body) {
    if (!IsConnected()) return {};
    return exchange_.Request(*tunnel_, *tunnel_, host_ + ":" + port_, target, method, body);
}

std::string HttpImplProxy::RequestWithProgress(std::string_view target, std::string_view method,
                                               std::string_view body, ProgressCallback progress) {
    if (!IsConnected()) return {};
    return exchange_.RequestWithProgress(*tunnel_, *tunnel_, host_ + ":" + port_, target, method,
                                         body, progress);
}

bool HttpImplProxy::IsConnected() {
    return tunnel_ != nullptr && tunnel_->is_open();
}

void HttpImplProxy::Disconnect() {
    // proxy_ is null when the constructor returned early.
    if (proxy_) proxy_->Disconnect();
    tunnel_ = nullptr;
    targetConnected_ = false;
}

}  // namespace Transport
