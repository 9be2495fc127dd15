#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "transport/HTTPClientOptions.h"
#include "transport/HTTPExchange.h"
#include "transport/IImpl.h"

namespace Transport {

// Plain HTTP over a direct TCP connection, made in the constructor (port 80 by default).
class HttpImplDirect : public IImpl {
public:
    HttpImplDirect(std::string_view url, ErrorCallback onError,
                   const HTTPClientOptions& options = {});
    ~HttpImplDirect() override;
    HttpImplDirect(const HttpImplDirect&) = delete;
    HttpImplDirect& operator=(const HttpImplDirect&) = delete;

    std::string Request(std::string_view target, std::string_view method,
                        std::string_view body) override;
    std::string RequestWithProgress(std::string_view target, std::string_view method,
                                    std::string_view body, ProgressCallback progress) override;
    bool IsConnected() override;
    void Disconnect() override;
    int LastStatus() const override { return exchange_.LastStatus(); }

private:
    std::string host_;
    std::string port_;
    boost::asio::io_context ioc_;  // never run by another thread; steps drive it
    boost::asio::ip::tcp::socket socket_;
    HTTPExchange exchange_;
};

}  // namespace Transport
