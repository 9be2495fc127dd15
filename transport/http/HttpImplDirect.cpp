/*
 * Connects a plain TCP socket during construction and closes it on Disconnect or destruction; in
 * between, the base class sends each request over it.
 */
#include "transport/http/HttpImplDirect.h"

namespace Transport {

HttpImplDirect::HttpImplDirect(std::string_view url, ErrorCallback onError,
                               const HTTPClientOptions& options)
    : HttpImplBase("HttpImplDirect", url, std::move(onError), options), socket_(ioc_) {
    // Without a host nothing connects, so the socket stays closed and IsConnected reports false.
    if (host_.empty()) return;
    if (port_.empty()) port_ = "80";
    exchange_.ConnectDirect(socket_, host_, port_);
}

HttpImplDirect::~HttpImplDirect() {
    Disconnect();
}

void HttpImplDirect::Disconnect() {
    if (!socket_.is_open()) return;
    boost::system::error_code ignored;  // the peer may already be gone; closing is what counts
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

}  // namespace Transport
