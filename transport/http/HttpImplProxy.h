#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>

#include "transport/http/HTTPClientOptions.h"
#include "transport/http/HttpImplBase.h"
#include "transport/http/ProxyConfig.h"

namespace Transport {

class ProxyClient;

// Plain HTTP through a tunnel (HTTP CONNECT or SOCKS5) to the URL's host, set up in the
// constructor. The tunnel's socket stays owned by the proxy client.
class HttpImplProxy : public HttpImplBase<boost::asio::ip::tcp::socket> {
public:
    HttpImplProxy(std::string_view url, const ProxyConfig& proxy, ErrorCallback onError,
                  const HTTPClientOptions& options = {});
    ~HttpImplProxy() override;

    void Disconnect() override;

private:
    boost::asio::ip::tcp::socket* Connection() override { return tunnel_; }

    std::unique_ptr<ProxyClient> proxy_;
    boost::asio::ip::tcp::socket* tunnel_ = nullptr;  // owned by proxy_; null without a tunnel
};

}  // namespace Transport
