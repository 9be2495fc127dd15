#pragma once

#include <memory>

#include "transport/http/IProxyClient.h"

namespace Transport {

class ProxyTunnelImpl;

// The tunnel clients' common face: every operation goes to the tunnel's implementation, which
// the concrete client (HTTPProxyClient, SOCKS5Client) chooses. Destruction closes the connection.
class ProxyTunnelClient : public IProxyClient {
public:
    ~ProxyTunnelClient() override;
    ProxyTunnelClient(const ProxyTunnelClient&) = delete;
    ProxyTunnelClient& operator=(const ProxyTunnelClient&) = delete;

    void Connect(const ProxyConfig& settings) override;
    void ConnectToTarget(std::string_view host, uint16_t port, ResultCallback callback) override;
    boost::asio::ip::tcp::socket& GetSocket() override;
    bool IsConnected() const override;
    void Disconnect() override;

protected:
    explicit ProxyTunnelClient(std::unique_ptr<ProxyTunnelImpl> impl);

private:
    std::unique_ptr<ProxyTunnelImpl> impl_;
};

}  // namespace Transport
