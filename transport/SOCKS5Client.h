#pragma once

#include <memory>

#include "transport/IProxyClient.h"
#include "transport/ProxyTimeouts.h"

namespace Transport {

class SOCKS5ClientImpl;

// Tunnel through a SOCKS5 proxy (RFC 1928), with user name/password authentication (RFC 1929)
// when a user name is set. Every read and write of the handshake has a time limit.
class SOCKS5Client : public IProxyClient {
public:
    // ioc must outlive the client; the handshake runs it on the calling thread.
    explicit SOCKS5Client(boost::asio::io_context& ioc, const ProxyTimeouts& timeouts = {});
    ~SOCKS5Client() override;
    SOCKS5Client(const SOCKS5Client&) = delete;
    SOCKS5Client& operator=(const SOCKS5Client&) = delete;

    void Connect(const ProxyConfig& settings) override;
    void ConnectToTarget(std::string_view host, uint16_t port, ResultCallback callback) override;
    boost::asio::ip::tcp::socket& GetSocket() override;
    bool IsConnected() const override;
    void Disconnect() override;

private:
    std::unique_ptr<SOCKS5ClientImpl> impl_;
};

}  // namespace Transport
