#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "transport/http/HTTPClientOptions.h"
#include "transport/http/HttpImplBase.h"

namespace Transport {

// Plain HTTP over a direct TCP connection, made in the constructor (port 80 by default).
class HttpImplDirect : public HttpImplBase<boost::asio::ip::tcp::socket> {
public:
    HttpImplDirect(std::string_view url, ErrorCallback onError,
                   const HTTPClientOptions& options = {});
    ~HttpImplDirect() override;

    void Disconnect() override;

private:
    boost::asio::ip::tcp::socket* Connection() override { return &socket_; }

    boost::asio::ip::tcp::socket socket_;
};

}  // namespace Transport
