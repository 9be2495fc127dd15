/*
 * Chooses the tunnel implementation at run time from the settings' type and forwards the other
 * calls to it. Connect must come first, since until then no tunnel exists.
 */
#include "transport/http/ProxyClient.h"

#include <cassert>

#include "transport/http/HTTPProxyClient.h"
#include "transport/http/SOCKS5Client.h"

namespace Transport {

ProxyClient::ProxyClient(boost::asio::io_context& ioc, const ProxyTimeouts& timeouts)
    : ioc_(ioc), timeouts_(timeouts) {}

ProxyClient::~ProxyClient() {
    if (tunnel_) tunnel_->Disconnect();
}

void ProxyClient::Connect(const ProxyConfig& settings) {
    // Done before the type is looked at, so a type such as 0 leaves no tunnel at all: IsConnected
    // then answers false instead of speaking for the earlier one.
    tunnel_.reset();  // its destruction closes its connection
    if (settings.type == 1) {
        tunnel_ = std::make_unique<HTTPProxyClient>(ioc_, timeouts_);
    } else if (settings.type == 2) {
        tunnel_ = std::make_unique<SOCKS5Client>(ioc_, timeouts_);
    }
    if (tunnel_) tunnel_->Connect(settings);
}

void ProxyClient::ConnectToTarget(std::string_view host, uint16_t port,
                                  ResultCallback callback) {
    if (tunnel_) tunnel_->ConnectToTarget(host, port, callback);
}

boost::asio::ip::tcp::socket& ProxyClient::GetSocket() {
    assert(tunnel_ && "GetSocket needs a tunnel: call it only after ConnectToTarget reported 200");
    return tunnel_->GetSocket();
}

bool ProxyClient::IsConnected() const {
    return tunnel_ && tunnel_->IsConnected();
}

void ProxyClient::Disconnect() {
    if (tunnel_) tunnel_->Disconnect();
}

}  // namespace Transport
