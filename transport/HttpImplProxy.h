#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "transport/HTTPClientOptions.h"
#include "transport/HTTPExchange.h"
#include "transport/IImpl.h"
#include "transport/ProxyConfig.h"

namespace Transport {

class ProxyClient;

// Plain HTTP through a tunnel (HTTP CONNECT or SOCKS5) to the URL's host, set up in the
// constructor. The tunnel's socket stays owned by the proxy client.
class HttpImplProxy : public IImpl {
public:
    HttpImplProxy(std::string_view url, const ProxyConfig& proxy, ErrorCallback onError,
                  const HTTPClientOptions& options = {});
    ~HttpImplProxy() override;
    HttpImplProxy(const HttpImplProxy&) = delete;
    HttpImplProxy& operator=(const HttpImplProxy&) = delete;

    std::string Request(std::string_view target, std::string_view method,
                        std::string_view body) override;
    std::string RequestWithProgress(std::string_view target, std::string_view method,
                                    std::string_view body, ProgressCallback progress) override;
    bool IsConnected() override;
    void Disconnect() override;
    int LastStatus() const override { return exchange_.LastStatus(); }

private:
    std::string host_;
    std::string port_;  // stays empty when the URL has none
    boost::asio::io_context ioc_;
    std::unique_ptr<ProxyClient> proxy_;
    boost::asio::ip::tcp::socket* tunnel_ = nullptr;  // owned by proxy_
    HTTPExchange exchange_;
    bool targetConnected_ = false;
};

}  // namespace Transport
