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

namespace Transport {

// HTTPS over a direct TCP connection, made and secured in the constructor (port 443 by
// default). The server's chain and name are verified unless the options say otherwise.
class HttpsImplDirect : public IImpl {
public:
    HttpsImplDirect(std::string_view url, ErrorCallback onError,
                    const HTTPClientOptions& options = {});
    ~HttpsImplDirect() override;
    HttpsImplDirect(const HttpsImplDirect&) = delete;
    HttpsImplDirect& operator=(const HttpsImplDirect&) = delete;

    std::string Request(std::string_view target, std::string_view method,
                        std::string_view body) override;
    std::string RequestWithProgress(std::string_view target, std::string_view method,
                                    std::string_view body, ProgressCallback progress) override;
    bool IsConnected() override;
    // TLS shutdown (within the handshake limit); the socket closes at destruction.
    void Disconnect() override;
    int LastStatus() const override { return exchange_.LastStatus(); }

private:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    std::string host_;
    std::string port_;
    boost::asio::io_context ioc_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::unique_ptr<Stream> stream_;
    HTTPExchange exchange_;
    bool shutDown_ = false;  // TLS shutdown happens once; a second one would wait for nothing
};

}  // namespace Transport
