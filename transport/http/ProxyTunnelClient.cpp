/*
 * Passes each call unchanged to the implementation given at construction, which must not be null
 * because no method checks it.
 */
#include "transport/http/ProxyTunnelClient.h"

#include "transport/http/ProxyTunnelImpl.h"

namespace Transport {

ProxyTunnelClient::ProxyTunnelClient(std::unique_ptr<ProxyTunnelImpl> impl)
    : impl_(std::move(impl)) {}

// Defined here, where ProxyTunnelImpl is a complete type; the header only declares it, and
// unique_ptr cannot delete an incomplete type.
ProxyTunnelClient::~ProxyTunnelClient() {
    impl_->Disconnect();
}

void ProxyTunnelClient::Connect(const ProxyConfig& settings) {
    impl_->Connect(settings);
}

void ProxyTunnelClient::ConnectToTarget(std::string_view host, uint16_t port,
                                        ResultCallback callback) {
    impl_->ConnectToTarget(host, port, callback);
}

boost::asio::ip::tcp::socket& ProxyTunnelClient::GetSocket() {
    return impl_->Socket();
}

bool ProxyTunnelClient::IsConnected() const {
    return impl_->IsConnected();
}

void ProxyTunnelClient::Disconnect() {
    impl_->Disconnect();
}

}  // namespace Transport
