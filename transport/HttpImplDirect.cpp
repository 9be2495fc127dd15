/*
 * Runs HTTP requests over one TCP socket that this object owns, leaving the connecting and the
 * exchange to exchange_. The constructor splits the URL and connects, and both request methods
 * then use that same socket.
 */
#include "transport/HttpImplDirect.h"

#include "transport/URI.h"

namespace Transport {

HttpImplDirect::HttpImplDirect(std::string_view url, ErrorCallback onError,
                               const HTTPClientOptions& options)
    : socket_(ioc_), exchange_("HttpImplDirect", ioc_, options, std::move(onError)) {
    std::string scheme;
    ParseURI(url, scheme, host_, port_);
    // Without a host no connection is tried, so the socket stays closed and IsConnected returns
    // false.
    if (host_.empty()) return;
    // For host example.com without a port, the requests pass on "example.com:80".
    if (port_.empty()) port_ = "80";
    exchange_.ConnectDirect(socket_, host_, port_);
}

HttpImplDirect::~HttpImplDirect() {
    Disconnect();
}

std::string HttpImplDirect::Request(std::string_view target, std::string_view method,
                                    std::string_view body) {
    return exchange_.Request(socket_, socket_, host_ + ":" + port_, target, method, body);
}

std::string HttpImplDirect::RequestWithProgress(std::string_view target, std::string_view method,
                                                std::string_view body,
                                                ProgressCallback progress) {
    return exchange_.RequestWithProgress(socket_, socket_, host_ + ":" + port_, target, method,
                                         body, progress);
}

bool HttpImplDirect::IsConnected() {
    // Tells only the local state: a peer that has hung up does not by itself close this socket.
    return socket_.is_open();
}

void HttpImplDirect::Disconnect() {
    // Makes a second call harmless, such as the destructor's after an explicit Disconnect.
    if (!socket_.is_open()) return;
    boost::system::error_code ignored;  // the peer may already be gone; closing is what counts
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

}  // namespace Transport
