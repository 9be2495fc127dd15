#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "transport/http/HTTPClientOptions.h"
#include "transport/http/IImpl.h"
#include "transport/http/OutboundExchange.h"

namespace spdlog {
class logger;
}

namespace Transport {

// What the four transports of HTTPClient do with the outbound engine (OutboundExchange): its
// connect and TLS stages for their connection, its write and read stages for each request over
// their own stream (a TCP socket or a TLS stream), and the failure reporting they share: each
// failure is logged on "Error" as "<class> :: <step>: (v: <code>, m:<text>)" and passed to the
// error callback as (code, text). The limits are the options' (HTTPClientOptions).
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

    // The engine's connect stage: resolves host:port and connects socket under the options'
    // address rule. False (logged and reported as "<class> :: resolver error" or "connect
    // error") on failure; after a refused connection the socket is left open, unconnected, so
    // that the transport counts as connected and its next request fails at the write.
    bool ConnectDirect(boost::asio::ip::tcp::socket& socket, const std::string& host,
                       const std::string& port);
    // The target to ask a proxy for: host, or under a policy the checked address it resolves
    // to. False (logged and reported) when the rule refuses it or it does not resolve.
    bool TunnelTarget(const std::string& host, const std::string& port, std::string& target);
    // The tunnel's step limits, each cut to the connect limit.
    ProxyTimeouts TunnelTimeouts() const;

    // The engine's TLS stages for host: server name, the name to verify, handshake. False
    // (logged and reported) on failure, with the socket closed.
    bool Handshake(OutboundExchange::TlsStream& stream, const std::string& host);
    // The TLS close, within the handshake limit; its outcome changes nothing.
    void Close(OutboundExchange::TlsStream& stream);

    template <class Stream>
    std::string Request(Stream& stream, boost::asio::ip::tcp::socket& socket,
                        const std::string& hostHeader, std::string_view target,
                        std::string_view method, std::string_view body) {
        return Run(stream, socket, className_ + "::Request", false, hostHeader, target, method,
                   body, kRequestBodyLimit, {});
    }

    template <class Stream>
    std::string RequestWithProgress(Stream& stream, boost::asio::ip::tcp::socket& socket,
                                    const std::string& hostHeader, std::string_view target,
                                    std::string_view method, std::string_view body,
                                    const IImpl::ProgressCallback& progress) {
        uint64_t received = 0;
        return Run(stream, socket, className_ + "::RequestWithProgress", true, hostHeader, target,
                   method, body, kProgressBodyLimit, [&](uint64_t taken, uint64_t total) {
                       received += taken;
                       if (progress) {
                           const int percent =
                               total == 0 ? 0 : static_cast<int>(received * 100 / total);
                           if (percent != lastPercent_) {
                               progress(received, total, percent);
                               lastPercent_ = percent;
                           }
                       }
                       std::this_thread::yield();
                   });
    }

    const std::string& ClassName() const { return className_; }
    const HTTPClientOptions& Options() const { return options_; }
    int LastStatus() const { return lastStatus_; }

private:
    // One request over stream: the engine's write and read stages. The response body; empty on
    // failure (a status of 400 or above included) and when the socket is not open.
    template <class Stream>
    std::string Run(Stream& stream, boost::asio::ip::tcp::socket& socket, const std::string& where,
                    bool progress, const std::string& hostHeader, std::string_view target,
                    std::string_view method, std::string_view body, uint64_t bodyLimit,
                    const OutboundExchange::BodyHook& hook) {
        if (!socket.is_open()) return {};
        std::string wire;
        if (!Begin(where, hostHeader, target, method, body, bodyLimit, wire)) return {};
        if (!engine_.Write(stream, socket, wire)) {
            Fail(where, "http::write error", engine_.Code());
            return {};
        }
        if (!engine_.Read(stream, socket, ResponseForm::kMessage, hook)) {
            const char* step = !progress            ? "http::read error"
                               : engine_.HeadRead() ? "http::read_some error"
                                                    : "http::read_header error";
            Fail(where, step, engine_.Code().value(), answer_.error);
            return {};
        }
        return Finish(where);
    }

    // Starts an exchange: a fresh answer, the whole-exchange clock (for all but the first
    // exchange after the set-up), the request on the wire. False (reported) when the target
    // or the Host value would break the request head.
    bool Begin(const std::string& where, const std::string& hostHeader, std::string_view target,
               std::string_view method, std::string_view body, uint64_t bodyLimit,
               std::string& wire);
    // The body of the complete response; a status of 400 or above is reported as a failure.
    std::string Finish(const std::string& where);
    // Logs and reports the engine's failure as the named step.
    void FailStage(std::string_view where, std::string_view step);
    // A failed connect stage: "resolver error" or "connect error" (a refusal by the rule too).
    void FailConnect();
    // The options' address rule for the engine: null admits any address.
    const AddressPolicy* Policy() const;

    std::string className_;
    HTTPClientOptions options_;
    IImpl::ErrorCallback onError_;
    std::shared_ptr<spdlog::logger> errorLog_;
    OutboundResponse answer_;  // the engine's answer; declared before the engine
    OutboundExchange engine_;  // runs on the transport's I/O context
    int exchanges_ = 0;        // requests begun on this connection
    int lastPercent_ = 0;      // belongs to the transport, not to one request
    int lastStatus_ = 0;
};

}  // namespace Transport
