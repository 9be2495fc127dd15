#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "transport/http/BlockingIO.h"
#include "transport/http/OutboundRequest.h"

namespace Transport {

// The server's one outbound HTTP(S) engine: the stages of an exchange (resolve and connect under
// an address rule, TLS with the peer verified, write, read within the head and body limits,
// close), each under its own time limit and all under one more. SendOutbound runs it once per
// request on a connection of its own; the transports of HTTPClient run its connect and TLS
// stages once (directly, or after a proxy tunnel has been opened) and its write and read stages
// for each request on that connection. The caller owns the sockets and streams; the engine
// drives `ioc`, which only the calling thread runs. A failing stage fills in the answer's
// failure and error (and Code()) and returns false.
class OutboundExchange {
public:
    using Failure = OutboundResponse::Failure;
    using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    // Called after each read step of a body, with the bytes the parser took in that step and the
    // declared length (0 when none).
    using BodyHook = std::function<void(uint64_t taken, uint64_t total)>;

    // limits.overall zero means the sum of the stage limits; the whole-exchange clock starts now.
    OutboundExchange(boost::asio::io_context& ioc, const OutboundLimits& limits,
                     OutboundResponse& out);

    // Starts the whole-exchange clock again (the next exchange on a kept connection).
    void Restart();
    OutboundLimits& Limits() { return limits_; }
    void OnStage(std::function<void(OutboundStage, size_t)> hook) { onStage_ = std::move(hook); }

    bool Fail(Failure failure, std::string error, bool timedOut = false);
    bool Fail(Failure failure, const boost::system::error_code& ec);
    // The library's code of the last failure (a generic one for failures of the engine's own).
    const boost::system::error_code& Code() const { return code_; }

    // Resolves host:port and connects socket within the resolve and connect limits. With a
    // policy, every address the name resolves to must pass it (kRefused otherwise) and the peer
    // connected to is checked again; a null policy admits any address (a host the operator set).
    bool Connect(boost::asio::ip::tcp::socket& socket, const std::string& host,
                 const std::string& port, const AddressPolicy* policy);
    // The address to ask a proxy for: host itself without a policy; with one, the first of the
    // addresses host resolves to, all of which must pass it, so that the proxy cannot be
    // answered differently by its own resolver.
    bool TunnelTarget(const std::string& host, const std::string& port, const AddressPolicy* policy,
                      std::string& target);
    // Server name, the name or address to verify (when verifyPeer) and ALPN http/1.1.
    bool PrepareTls(TlsStream& stream, const std::string& host, bool verifyPeer);
    bool Handshake(TlsStream& stream);
    // The TLS close within limit; its failure (but a peer that just ends) goes to closeError.
    void Close(TlsStream& stream, std::chrono::milliseconds limit);
    // The TLS close within what is left of the read stage.
    void Close(TlsStream& stream) { Close(stream, ReadLeft()); }

    // The request head and body as they go on the wire: the request line, fields in order,
    // Content-Length last for a POST or a request with a body. False (error set) when the
    // method, the target or a field would break the head.
    static bool Serialize(const OutboundRequest& request, std::string& wire, std::string& error);
    // A decimal port from 1 to 65535 (the resolver would read a larger one as another port).
    static bool IsValidPort(std::string_view port);

    // Writes wire within the write limit. lowest is the socket under stream: closing it is what
    // ends a step that runs out of time.
    template <class Stream>
    bool Write(Stream& stream, boost::asio::ip::tcp::socket& lowest, const std::string& wire) {
        Begin(OutboundStage::kWrite);
        out_.written = 0;
        const auto ec = Run(lowest, StepLimit(Limit(limits_.write)), [&](auto handler) {
            boost::asio::async_write(
                stream, boost::asio::buffer(wire),
                [this, handler](const boost::system::error_code& e, size_t n) mutable {
                    out_.written = n;
                    handler(e);
                });
        });
        return ec ? Fail(Failure::kWrite, ec) : true;
    }

    // Reads the answer in the given form within the read limit (each step also within the idle
    // limit, when there is one).
    template <class Stream>
    bool Read(Stream& stream, boost::asio::ip::tcp::socket& lowest, ResponseForm form,
              const BodyHook& hook = {}) {
        Begin(OutboundStage::kRead);
        headRead_ = false;
        readEnd_ = std::chrono::steady_clock::now() + Limit(limits_.read);
        return form == ResponseForm::kMessage ? ReadMessage(stream, lowest, hook)
                                              : ReadStatusLine(stream, lowest);
    }

    // Whether the last Read got past the response head.
    bool HeadRead() const { return headRead_; }

private:
    using Clock = std::chrono::steady_clock;
    using Milliseconds = std::chrono::milliseconds;

    void Begin(OutboundStage stage) {
        if (onStage_) onStage_(stage, out_.written);
    }
    // A stage's limit, cut to what is left of the whole exchange.
    Milliseconds Limit(Milliseconds stage) const;
    Milliseconds ReadLeft() const;
    // One step of a stage: also within the idle limit, when there is one.
    Milliseconds StepLimit(Milliseconds left) const {
        return limits_.idle.count() > 0 ? std::min(left, limits_.idle) : left;
    }

    // One step within limit; running out of time closes the socket, which ends the step.
    template <class Start>
    boost::system::error_code Run(boost::asio::ip::tcp::socket& lowest, Milliseconds limit,
                                  Start&& start) {
        return BlockingIO::Run(ioc_, limit, std::forward<Start>(start), [&lowest] {
            boost::system::error_code ignored;  // closing aborts the pending operation
            lowest.close(ignored);
        });
    }

    template <class Stream>
    bool ReadMessage(Stream& stream, boost::asio::ip::tcp::socket& lowest, const BodyHook& hook) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.header_limit(
            static_cast<uint32_t>(std::min<size_t>(limits_.headerBytes, UINT32_MAX)));
        parser.body_limit(limits_.bodyBytes);
        auto ec = Run(lowest, StepLimit(ReadLeft()), [&](auto handler) {
            http::async_read_header(
                stream, buffer, parser,
                [handler](const boost::system::error_code& e, size_t) mutable { handler(e); });
        });
        // This Beast does not hold a declared length against the body limit when the body
        // arrives with the head (it does for chunked and read-to-end bodies), so the head is
        // read first and the length checked here.
        if (!ec && parser.content_length() && *parser.content_length() > limits_.bodyBytes)
            ec = http::error::body_limit;
        if (!ec) headRead_ = true;
        const uint64_t total = parser.content_length().value_or(0);
        while (!ec && !parser.is_done()) {
            size_t taken = 0;
            ec = Run(lowest, StepLimit(ReadLeft()), [&](auto handler) {
                http::async_read_some(
                    stream, buffer, parser,
                    [&taken, handler](const boost::system::error_code& e, size_t n) mutable {
                        taken = n;
                        handler(e);
                    });
            });
            if (!ec && hook) hook(taken, total);
        }
        if (ec == http::error::body_limit || ec == http::error::header_limit)
            return Fail(Failure::kTooLarge, ec);
        if (ec) return Fail(Failure::kRead, ec);
        auto& response = parser.get();
        out_.status = static_cast<int>(response.result_int());
        out_.reason = std::string(response.reason());
        if (out_.reason.empty())
            out_.reason = std::string(http::obsolete_reason(response.result()));
        for (const auto& field : response)
            out_.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
        out_.body = std::move(response.body());
        return true;
    }

    template <class Stream>
    bool ReadStatusLine(Stream& stream, boost::asio::ip::tcp::socket& lowest) {
        const size_t limit = std::max<size_t>(limits_.headerBytes, 1);
        std::string answer(limit, '\0');
        size_t have = 0;
        boost::system::error_code ec;
        while (have < limit) {
            size_t got = 0;
            ec = Run(lowest, StepLimit(ReadLeft()), [&](auto handler) {
                stream.async_read_some(
                    boost::asio::buffer(answer.data() + have, limit - have),
                    [&got, handler](const boost::system::error_code& e, size_t n) mutable {
                        got = n;
                        handler(e);
                    });
            });
            have += got;
            if (ec) break;
            if (answer.substr(0, have).find("\r\n") != std::string::npos) break;
        }
        return FinishStatusLine(answer, have, ec);
    }

    bool FinishStatusLine(std::string& answer, size_t have, const boost::system::error_code& ec);

    boost::asio::io_context& ioc_;
    OutboundLimits limits_;
    OutboundResponse& out_;
    std::function<void(OutboundStage, size_t)> onStage_;
    boost::system::error_code code_;
    Clock::time_point end_;
    Clock::time_point readEnd_;
    bool headRead_ = false;
};

}  // namespace Transport
