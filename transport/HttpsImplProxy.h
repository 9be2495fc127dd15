#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "transport/HTTPClientOptions.h"
#include "transport/HTTPExchange.h"
#include "transport/IImpl.h"
#include "transport/ProxyConfig.h"

namespace Transport {

class ProxyClient;

// HTTPS through a tunnel (HTTP CONNECT or SOCKS5): TLS runs end to end with the URL's host over
// the tunnel's socket, which is moved into the transport's TLS stream. Verification as for the
// direct transport.
class HttpsImplProxy : public IImpl {
public:
    HttpsImplProxy(std::string_view url, const ProxyConfig& proxy, ErrorCallback onError,
                   const HTTPClientOptions& options = {});
    ~HttpsImplProxy() override;
    HttpsImplProxy(const HttpsImplProxy&) = delete;
    HttpsImplProxy& operator=(const HttpsImplProxy&) = delete;

    std::string Request(std::string_view target, std::string_view method,
                        std::string_view body) override;
    std::string RequestWithProgress(std::string_view target, std::string_view method,
                                    std::string_view body, ProgressCallback progress) override;
    bool IsConnected() override;
    void Disconnect() override;
    int LastStatus() const override { return exchange_.LastStatus(); }

private:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    std::string host_;
    std::string port_;  // stays empty when the URL has none
    boost::asio::io_context ioc_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::unique_ptr<ProxyClient> proxy_;
    std::unique_ptr<Stream> stream_;
    HTTPExchange exchange_;
    bool targetConnected_ = false;
};

}  // namespace Transport
