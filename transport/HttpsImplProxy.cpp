/*
 * Carries HTTPS requests through a proxy tunnel. The constructor opens the tunnel with
 * ProxyClient, moves the connected socket into a TLS stream and performs the handshake with the
 * target host over it. stream_ exists only once the tunnel is open, so the request methods check
 * IsConnected first and return an empty string when there is no open stream. Disconnect drops the
 * stream, after which this object cannot carry requests again.
 */
#include "transport/HttpsImplProxy.h"

#include "transport/ProxyClient.h"
#include "transport/ProxyTunnelSetup.h"
#include "transport/TLSClientContext.h"
#include "transport/URI.h"

namespace Transport {

HttpsImplProxy::HttpsImplProxy(std::string_view url, const ProxyConfig& proxy,
                               ErrorCallback onError, const HTTPClientOptions& options)
    : exchange_("HttpsImplProxy", ioc_, options, std::move(onError)) {
    boost::system::error_code ec;
    tls_ = TLSClientContext::Make(options, ec);

    std::string scheme;
    ParseURI(url, scheme, host_, port_);
    // A missing host or a disabled proxy ends construction without a call to Fail; proxy_ and
    // stream_ stay null, which the other methods allow for.
    if (host_.empty() || !proxy.enabled) return;
    if (ec) {
        // Without its trust anchors no peer could be verified: do not connect at all.
        exchange_.Fail("HttpsImplProxy", "trust store error", ec);
        return;
    }
    proxy_ = std::make_unique<ProxyClient>(ioc_, options.proxy);
    targetConnected_ = ProxyTunnelSetup::Open(*proxy_, proxy, exchange_, host_, port_, "443",
                                              "Failed to connect to the proxy");
    // Leaving here keeps stream_ null, so IsConnected is false and requests return empty.
    if (!targetConnected_) return;

    // The socket changes owner here: from now on it is reached through stream_->next_layer(), not
    // through proxy_.
    stream_ = std::make_unique<Stream>(std::move(proxy_->GetSocket()), *tls_);
    // The name set here is the target's, not the proxy's, and it must be in place before the
    // handshake sends its first message.
    if (const unsigned long code = TLSClientContext::PrepareConnection(
            stream_->native_handle(), host_, options.verifyPeer)) {
        exchange_.Fail("HttpsImplProxy", "SSL_set_tlsext_host_name", static_cast<int>(code),
                       TLSClientContext::ErrorText(code));
        return;
    }
    ec = exchange_.Step(
        stream_->next_layer(),
        [&](auto handler) {
            stream_->async_handshake(boost::asio::ssl::stream_base::client, handler);
        },
        options.handshakeTimeout);
    if (ec) {
        exchange_.Fail("HttpsImplProxy", "handshake error", ec.value(),
                       TLSClientContext::DescribeHandshakeError(stream_->native_handle(), ec));
    }
}

HttpsImplProxy::~HttpsImplProxy() {
    Disconnect();
}

std::string HttpsImplProxy::Request(std::string_view target, std::string_view method,
                                    std::string_view body) {
    // Besides a closed socket, this covers a null stream_, which the call below would dereference.
    if (!IsConnected()) return {};
    return exchange_.Request(*stream_, stream_->next_layer(), host_ + ":" + port_, target, method,
                             body);
}

std::string HttpsImplProxy::RequestWithProgress(std::string_view target, std::string_view method,
                                                std::string_view body,
                                                ProgressCallback progress) {
    if (!IsConnected()) return {};
    return exchange_.RequestWithProgress(*stream_, stream_->next_layer(), host_ + ":" + port_,
                                         target, method, body, progress);
}

bool HttpsImplProxy::IsConnected() {
    return stream_ && stream_->next_layer().is_open();
}

void HttpsImplProxy::Disconnect() {
    // Both pointers may be null, after an early return in the constructor or an earlier
    // Disconnect, so repeated calls are harmless.
    if (proxy_) proxy_->Disconnect();
    stream_.reset();  // closes the socket without a TLS close_notify
    targetConnected_ = false;
}

}  // namespace Transport
