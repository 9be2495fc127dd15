#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "transport/http/BlockingIO.h"
#include "transport/http/HTTPClientOptions.h"
#include "transport/http/IImpl.h"

namespace spdlog {
class logger;
}

namespace Transport {

// The HTTP/1.1 request exchange that all four outbound transports perform over their own
// stream (a TCP socket or a TLS stream), plus the failure reporting they share. Every write and
// every read step has the ioTimeout limit; on expiry the socket is closed.
class HTTPExchange {
public:
    static constexpr uint64_t kRequestBodyLimit = 20ull * 1024 * 1024;
    static constexpr uint64_t kProgressBodyLimit = 100ull * 1024 * 1024;
    static constexpr std::string_view kUserAgent = "Meridvolta-HTTPClient/1.0";

    HTTPExchange(std::string className, boost::asio::io_context& ioc,
                 const HTTPClientOptions& options, IImpl::ErrorCallback onError);
    ~HTTPExchange();

    // Logs "<where> :: <step>: (v: <value>, m:<message>)" on "Error" and calls the callback.
    void Fail(std::string_view where, std::string_view step, int value, std::string_view message);
    void Fail(std::string_view where, std::string_view step, const boost::system::error_code& ec) {
        Fail(where, step, ec.value(), ec.message());
    }

    // Calls the error callback only (the caller has logged).
    void Report(int code, std::string_view message) {
        if (onError_) onError_(code, message);
    }

    // Resolves host:port and connects socket, each step within its limit. False (logged and
    // reported as "<class> :: resolver error" or "connect error") on failure.
    bool ConnectDirect(boost::asio::ip::tcp::socket& socket, const std::string& host,
                       const std::string& port);

    template <class Stream>
    std::string Request(Stream& stream, boost::asio::ip::tcp::socket& socket,
                        const std::string& hostHeader, std::string_view target,
                        std::string_view method, std::string_view body) {
        if (!socket.is_open()) return {};
        const std::string where = className_ + "::Request";
        if (!Write(stream, socket, where, hostHeader, target, method, body)) return {};

        boost::beast::flat_buffer buffer;
        boost::beast::http::response_parser<boost::beast::http::string_body> parser;
        parser.body_limit(kRequestBodyLimit);
        while (!parser.is_done()) {
            size_t taken = 0;
            const auto ec = ReadSome(stream, socket, buffer, parser, taken);
            if (ec) {
                Fail(where, "http::read error", ec);
                return {};
            }
        }
        return Finish(where, parser.get());
    }

    template <class Stream>
    std::string RequestWithProgress(Stream& stream, boost::asio::ip::tcp::socket& socket,
                                    const std::string& hostHeader, std::string_view target,
                                    std::string_view method, std::string_view body,
                                    const IImpl::ProgressCallback& progress) {
        namespace http = boost::beast::http;
        if (!socket.is_open()) return {};
        const std::string where = className_ + "::RequestWithProgress";
        if (!Write(stream, socket, where, hostHeader, target, method, body)) return {};

        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(kProgressBodyLimit);
        auto ec = Step(socket, [&](auto handler) {
            http::async_read_header(stream, buffer, parser, handler);
        });
        if (ec) {
            Fail(where, "http::read_header error", ec);
            return {};
        }
        const uint64_t total = parser.content_length().value_or(0);
        uint64_t received = 0;
        while (!parser.is_done()) {
            size_t taken = 0;
            ec = ReadSome(stream, socket, buffer, parser, taken);
            if (ec) {
                Fail(where, "http::read_some error", ec);
                return {};
            }
            received += taken;
            if (progress) {
                const int percent = total == 0 ? 0 : static_cast<int>(received * 100 / total);
                if (percent != lastPercent_) {
                    progress(received, total, percent);
                    lastPercent_ = percent;
                }
            }
            std::this_thread::yield();
        }
        return Finish(where, parser.get());
    }

    // Runs one asynchronous step on the transport's I/O context within ioTimeout, closing
    // socket when the limit passes.
    template <class Start>
    boost::system::error_code Step(boost::asio::ip::tcp::socket& socket, Start&& start,
                                   std::chrono::milliseconds limit = {}) {
        return BlockingIO::Run(ioc_, limit.count() > 0 ? limit : options_.ioTimeout,
                               std::forward<Start>(start), [&socket] {
                                   boost::system::error_code ignored;  // aborts the operation
                                   socket.close(ignored);
                               });
    }

    const std::string& ClassName() const { return className_; }
    const HTTPClientOptions& Options() const { return options_; }
    int LastStatus() const { return lastStatus_; }

private:
    using Message = boost::beast::http::request<boost::beast::http::string_body>;

    // The request, or nothing when the Host value or target would break the request head.
    std::unique_ptr<Message> Build(const std::string& hostHeader, std::string_view target,
                                   std::string_view method, std::string_view body) const;

    template <class Stream>
    bool Write(Stream& stream, boost::asio::ip::tcp::socket& socket, const std::string& where,
               const std::string& hostHeader, std::string_view target, std::string_view method,
               std::string_view body) {
        auto request = Build(hostHeader, target, method, body);
        if (!request) {
            Fail(where, "http::write error", static_cast<int>(boost::system::errc::invalid_argument),
                 "control character or space in the request target or Host");
            return false;
        }
        const auto ec = Step(socket, [&](auto handler) {
            boost::beast::http::async_write(stream, *request, handler);
        });
        if (ec) {
            Fail(where, "http::write error", ec);
            return false;
        }
        return true;
    }

    template <class Stream, class Parser>
    boost::system::error_code ReadSome(Stream& stream, boost::asio::ip::tcp::socket& socket,
                                       boost::beast::flat_buffer& buffer, Parser& parser,
                                       size_t& taken) {
        return Step(socket, [&](auto handler) {
            boost::beast::http::async_read_some(
                stream, buffer, parser,
                [&taken, handler](const boost::system::error_code& ec, size_t n) mutable {
                    taken = n;
                    handler(ec);
                });
        });
    }

    // The body of a complete response; a status of 400 or above is reported as a failure.
    std::string Finish(const std::string& where,
                       boost::beast::http::response<boost::beast::http::string_body>& response);

    std::string className_;
    boost::asio::io_context& ioc_;
    HTTPClientOptions options_;
    IImpl::ErrorCallback onError_;
    std::shared_ptr<spdlog::logger> errorLog_;
    int lastPercent_ = 0;  // belongs to the transport, not to one request
    int lastStatus_ = 0;
};

}  // namespace Transport
