#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "transport/http/HTTPClientOptions.h"
#include "transport/http/HTTPExchange.h"
#include "transport/http/IImpl.h"
#include "transport/http/URI.h"

namespace Transport {

// What the four outbound transports share: the URL's host and port, the I/O context their steps
// drive, and the requests, which go over the stream the transport has set up (a TCP socket or a
// TLS stream, direct or through a proxy tunnel). A transport without a stream answers every
// request with the empty string and reports nothing.
template <class Stream>
class HttpImplBase : public IImpl {
public:
    HttpImplBase(const HttpImplBase&) = delete;
    HttpImplBase& operator=(const HttpImplBase&) = delete;

    std::string Request(std::string_view target, std::string_view method,
                        std::string_view body) override {
        Stream* stream = Connection();
        if (stream == nullptr) return {};
        return exchange_.Request(*stream, boost::beast::get_lowest_layer(*stream), HostHeader(),
                                 target, method, body);
    }

    std::string RequestWithProgress(std::string_view target, std::string_view method,
                                    std::string_view body, ProgressCallback progress) override {
        Stream* stream = Connection();
        if (stream == nullptr) return {};
        return exchange_.RequestWithProgress(*stream, boost::beast::get_lowest_layer(*stream),
                                             HostHeader(), target, method, body, progress);
    }

    bool IsConnected() override {
        Stream* stream = Connection();
        return stream != nullptr && boost::beast::get_lowest_layer(*stream).is_open();
    }

    int LastStatus() const override { return exchange_.LastStatus(); }

protected:
    // Splits url into host_ and port_ (empty when the URL has none). className names the
    // transport in its log lines.
    HttpImplBase(std::string className, std::string_view url, ErrorCallback onError,
                 const HTTPClientOptions& options)
        : exchange_(std::move(className), ioc_, options, std::move(onError)) {
        std::string scheme;
        ParseURI(url, scheme, host_, port_);
    }

    // The stream requests go over; null while the transport has none.
    virtual Stream* Connection() = 0;

    std::string host_;
    std::string port_;
    // Declared before the derived transports' sockets, so it outlives them. Never run by
    // another thread; the exchange's steps drive it.
    boost::asio::io_context ioc_;
    HTTPExchange exchange_;

private:
    std::string HostHeader() const { return HostField(host_, port_); }
};

}  // namespace Transport
