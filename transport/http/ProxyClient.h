#pragma once

#include <memory>

#include "transport/http/IProxyClient.h"
#include "transport/http/ProxyTimeouts.h"

namespace Transport {

// The tunnel the proxy settings name: Connect creates an HTTPProxyClient (type 1) or a
// SOCKS5Client (type 2), replacing any earlier one; every other operation forwards to it.
// Writes no log lines of its own.
class ProxyClient : public IProxyClient {
public:
    // ioc must outlive the facade; it is passed on to every tunnel it creates.
    explicit ProxyClient(boost::asio::io_context& ioc, const ProxyTimeouts& timeouts = {});
    ~ProxyClient() override;
    ProxyClient(const ProxyClient&) = delete;
    ProxyClient& operator=(const ProxyClient&) = delete;

    void Connect(const ProxyConfig& settings) override;
    // Without a tunnel (type other than 1 and 2) the callback is never called.
    void ConnectToTarget(std::string_view host, uint16_t port, ResultCallback callback) override;
    // Only valid while a tunnel is held (after ConnectToTarget reported 200).
    boost::asio::ip::tcp::socket& GetSocket() override;
    bool IsConnected() const override;
    void Disconnect() override;

private:
    boost::asio::io_context& ioc_;
    ProxyTimeouts timeouts_;
    std::unique_ptr<IProxyClient> tunnel_;
};

}  // namespace Transport
