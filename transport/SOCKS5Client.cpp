/*
 * Runs the SOCKS5 handshake as a fixed sequence over SOCKS5ClientImpl and turns the first failing
 * step into a status code for the callback. Connect has to succeed before ConnectToTarget, which
 * blocks and calls back on the calling thread before it returns.
 */
#include "transport/SOCKS5Client.h"

#include "transport/SOCKS5ClientImpl.h"

namespace Transport {

SOCKS5Client::SOCKS5Client(boost::asio::io_context& ioc, const ProxyTimeouts& timeouts)
    : impl_(std::make_unique<SOCKS5ClientImpl>(ioc, timeouts)) {}

SOCKS5Client::~SOCKS5Client() {
    impl_->Disconnect();
}

void SOCKS5Client::Connect(const ProxyConfig& settings) {
    impl_->Connect(settings.host, settings.port, settings.user, settings.password);
}

void SOCKS5Client::ConnectToTarget(std::string_view host, uint16_t port,
                                   ResultCallback callback) {
    if (!impl_->IsFlagConnected()) {
        callback(408, "Not connected to proxy");
        return;
    }
    if (!impl_->SendGreeting()) {
        callback(408, "Wrong server - not a SOCKS5 proxy");
        return;
    }
    // Has to follow the greeting, which stores the method this step acts on.
    if (!impl_->HandleAuthentication()) {
        callback(407, "Authentication failed");
        return;
    }
    if (!impl_->SendConnectRequest(host, port)) {
        callback(408, "Failed to send connect request");
        return;
    }
    callback(200, "");
}

boost::asio::ip::tcp::socket& SOCKS5Client::GetSocket() {
    return impl_->Socket();
}

bool SOCKS5Client::IsConnected() const {
    // Also asks whether the socket is open, so it turns false once a timeout has closed it, though
    // the connected flag stays set.
    return impl_->IsConnected();
}

void SOCKS5Client::Disconnect() {
    impl_->Disconnect();
}

}  // namespace Transport
