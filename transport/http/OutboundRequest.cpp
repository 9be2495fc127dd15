#include "transport/http/OutboundRequest.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <exception>

#include "transport/http/BlockingIO.h"
#include "transport/http/PublicPeer.h"
#include "transport/http/TLSClientContext.h"

namespace Transport {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;
using Failure = OutboundResponse::Failure;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr Milliseconds kLeast{1};

bool IsTokenChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string::npos;
}

bool IsToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return IsTokenChar(static_cast<unsigned char>(c));
    });
}

bool IsValidTarget(std::string_view target) {
    return !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

bool IsValidValue(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsValidPort(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// The request as it goes on the wire, or nothing (with the reason in error) when a part of it
// would break the request head or the port would be read as another.
bool Serialize(const OutboundRequest& request, std::string& out, std::string& error) {
    if (!IsValidPort(request.port)) {
        error = "invalid port";
        return false;
    }
    if (request.host.empty() || !IsValidValue(request.host)) {
        error = "invalid host";
        return false;
    }
    if (!IsToken(request.method) || !IsValidTarget(request.target)) {
        error = "control character or space in the request method or target";
        return false;
    }
    out.clear();
    out.reserve(request.body.size() + 512);
    out.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\n");
    for (const auto& [name, value] : request.fields) {
        if (!IsToken(name) || !IsValidValue(value)) {
            error = "invalid request field";
            return false;
        }
        out.append(name).append(": ").append(value).append("\r\n");
    }
    if (request.method == "POST" || !request.body.empty()) {
        out.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
    }
    out.append("\r\n").append(request.body);
    return true;
}

// The status code of a status line, read leniently: the digits that start the text after the
// first space (and any blanks), at most nine of them counted; 0 when there are none.
int ParseStatusCode(std::string_view line) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    size_t i = space + 1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    int status = 0;
    size_t digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
        if (digits < 9) status = status * 10 + (line[i] - '0');
    }
    return digits == 0 ? 0 : status;
}

bool IsEndOfStream(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

tcp::socket& Lowest(tcp::socket& socket) { return socket; }
tcp::socket& Lowest(TlsStream& stream) { return stream.next_layer(); }

// One request's run: its deadlines, its I/O context, its answer.
class Exchange {
public:
    Exchange(const OutboundRequest& request, OutboundResponse& out)
        : request_(request), out_(out), started_(Clock::now()) {
        const OutboundLimits& l = request.limits;
        const Milliseconds overall = l.overall.count() > 0
                                         ? l.overall
                                         : l.resolve + l.connect + l.handshake + l.write + l.read;
        end_ = started_ + overall;
    }

    asio::io_context& Context() { return ioc_; }

    bool Fail(Failure failure, std::string error, bool timedOut = false) {
        out_.failure = failure;
        out_.error = std::move(error);
        out_.timedOut = timedOut;
        return false;
    }
    bool Fail(Failure failure, const boost::system::error_code& ec) {
        return Fail(failure, ec.message(), ec == asio::error::timed_out);
    }

    // Resolves and connects under the request's address rule.
    bool Connect(tcp::socket& socket) {
        using Step = PublicPeerResult::Step;
        const AddressPolicy* policy =
            request_.peers == PeerRule::kPolicy ? &request_.policy : nullptr;
        Begin(OutboundStage::kResolve);
        std::vector<tcp::endpoint> targets;
        auto result = ResolvePeer(ioc_, request_.host, request_.port, policy,
                                  Limit(request_.limits.resolve), targets);
        if (result.step == Step::kConnected) {
            Begin(OutboundStage::kConnect);
            result = ConnectPeer(ioc_, socket, targets, policy, Limit(request_.limits.connect));
        }
        switch (result.step) {
            case Step::kConnected:
                return true;
            case Step::kResolve:
                return Fail(Failure::kResolve, result.error);
            case Step::kRefused:
                return Fail(Failure::kRefused, "the address rule refused an address");
            case Step::kConnect:
                return Fail(Failure::kConnect, result.error);
        }
        return false;
    }

    // Sets the server name, the name to verify and the protocol before anything connects.
    bool PrepareTls(TlsStream& stream) {
        if (TLSClientContext::PrepareConnection(stream.native_handle(), request_.host, true) != 0) {
            IpAddress literal;
            return Fail(Failure::kTlsSetup, ParseIpLiteral(request_.host, literal)
                                                ? "TLS IP verification setup failed"
                                                : "TLS hostname verification setup failed");
        }
        if (SSL_set_alpn_protos(stream.native_handle(), kAlpnHttp11, sizeof(kAlpnHttp11)) != 0)
            return Fail(Failure::kTlsSetup, "TLS protocol selection setup failed");
        return true;
    }

    bool Handshake(TlsStream& stream) {
        Begin(OutboundStage::kHandshake);
        const auto ec = Run(stream, Limit(request_.limits.handshake), [&](auto handler) {
            stream.async_handshake(asio::ssl::stream_base::client, handler);
        });
        if (!ec) return true;
        return Fail(Failure::kHandshake,
                    TLSClientContext::DescribeHandshakeError(stream.native_handle(), ec),
                    ec == asio::error::timed_out);
    }

    template <class Stream>
    bool Write(Stream& stream, const std::string& wire) {
        Begin(OutboundStage::kWrite);
        const auto ec = Run(stream, Limit(request_.limits.write), [&](auto handler) {
            asio::async_write(
                stream, asio::buffer(wire),
                [this, handler](const boost::system::error_code& e, size_t n) mutable {
                    out_.written = n;
                    handler(e);
                });
        });
        return ec ? Fail(Failure::kWrite, ec) : true;
    }

    // Reads the answer in the request's form; the read stage's deadline is kept for the close.
    template <class Stream>
    bool Read(Stream& stream) {
        Begin(OutboundStage::kRead);
        readEnd_ = Clock::now() + Limit(request_.limits.read);
        return request_.form == ResponseForm::kMessage ? ReadMessage(stream)
                                                       : ReadStatusLine(stream);
    }

    // The TLS close, within what is left of the read stage.
    void Close(TlsStream& stream) {
        const auto ec =
            Run(stream, ReadLeft(), [&](auto handler) { stream.async_shutdown(handler); });
        if (ec && !IsEndOfStream(ec)) out_.closeError = ec.message();
    }

private:
    void Begin(OutboundStage stage) {
        if (request_.onStage) request_.onStage(stage, out_.written);
    }

    // A stage's limit, cut to what is left of the whole request.
    Milliseconds Limit(Milliseconds stage) const {
        const auto left = std::chrono::duration_cast<Milliseconds>(end_ - Clock::now());
        return std::max(std::min(stage, left), kLeast);
    }

    Milliseconds ReadLeft() const {
        const auto left =
            std::chrono::duration_cast<Milliseconds>(std::min(readEnd_, end_) - Clock::now());
        return std::max(left, kLeast);
    }

    // One step within limit; running out of time closes the socket, which ends the step.
    template <class Stream, class Start>
    boost::system::error_code Run(Stream& stream, Milliseconds limit, Start&& start) {
        return BlockingIO::Run(ioc_, limit, std::forward<Start>(start), [&stream] {
            boost::system::error_code ignored;  // closing aborts the pending operation
            Lowest(stream).close(ignored);
        });
    }

    template <class Stream>
    bool ReadMessage(Stream& stream) {
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.header_limit(
            static_cast<uint32_t>(std::min<size_t>(request_.limits.headerBytes, UINT32_MAX)));
        parser.body_limit(request_.limits.bodyBytes);
        auto ec = Run(stream, ReadLeft(), [&](auto handler) {
            http::async_read_header(
                stream, buffer, parser,
                [handler](const boost::system::error_code& e, size_t) mutable { handler(e); });
        });
        // This Beast does not hold a declared length against the body limit when the body
        // arrives with the head (it does for chunked and read-to-end bodies), so the head is
        // read first and the length checked here.
        if (!ec && parser.content_length() && *parser.content_length() > request_.limits.bodyBytes)
            ec = http::error::body_limit;
        if (!ec && !parser.is_done()) {
            ec = Run(stream, ReadLeft(), [&](auto handler) {
                http::async_read(
                    stream, buffer, parser,
                    [handler](const boost::system::error_code& e, size_t) mutable { handler(e); });
            });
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
    bool ReadStatusLine(Stream& stream) {
        const size_t limit = std::max<size_t>(request_.limits.headerBytes, 1);
        std::string answer(limit, '\0');
        size_t have = 0;
        boost::system::error_code ec;
        while (have < limit) {
            size_t got = 0;
            ec = Run(stream, ReadLeft(), [&](auto handler) {
                stream.async_read_some(
                    asio::buffer(answer.data() + have, limit - have),
                    [&got, handler](const boost::system::error_code& e, size_t n) mutable {
                        got = n;
                        handler(e);
                    });
            });
            have += got;
            if (ec) break;
            if (answer.substr(0, have).find("\r\n") != std::string::npos) break;
        }
        if (ec && have == 0) {
            if (ec == asio::ssl::error::stream_truncated) return Fail(Failure::kNoAnswer, ec);
            return Fail(Failure::kRead, ec);
        }
        // A line cut short by the end of the connection is read as it is; one cut short by a
        // failure is not.
        if (ec && !IsEndOfStream(ec) && answer.substr(0, have).find("\r\n") == std::string::npos)
            return Fail(Failure::kRead, ec);
        answer.resize(have);
        out_.firstLine = answer.substr(0, answer.find("\r\n"));
        out_.status = ParseStatusCode(out_.firstLine);
        return true;
    }

    const OutboundRequest& request_;
    OutboundResponse& out_;
    const Clock::time_point started_;
    Clock::time_point end_;
    Clock::time_point readEnd_;
    asio::io_context ioc_;  // run only by the calling thread, inside the steps
};

void SendPlain(const OutboundRequest& request, const std::string& wire, OutboundResponse& out) {
    Exchange exchange(request, out);
    tcp::socket socket(exchange.Context());
    if (!exchange.Connect(socket) || !exchange.Write(socket, wire) || !exchange.Read(socket))
        return;
    boost::system::error_code ignored;  // the answer is complete; how the close goes is moot
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

void SendTls(const OutboundRequest& request, const std::string& wire, OutboundResponse& out) {
    HTTPClientOptions options;  // the peer's chain and name verified, TLS 1.2 at least
    options.trustStoreFile = request.trustStoreFile;
    boost::system::error_code ec;
    const auto tls = TLSClientContext::Make(options, ec);
    Exchange exchange(request, out);
    if (ec) {
        exchange.Fail(Failure::kTrustStore, ec.message());
        return;
    }
    TlsStream stream(exchange.Context(), *tls);
    if (!exchange.PrepareTls(stream) || !exchange.Connect(stream.next_layer()) ||
        !exchange.Handshake(stream) || !exchange.Write(stream, wire) || !exchange.Read(stream))
        return;
    exchange.Close(stream);
}

}  // namespace

const char* FailureName(Failure failure) {
    switch (failure) {
        case Failure::kNone:
            return "none";
        case Failure::kRequest:
            return "request";
        case Failure::kTrustStore:
            return "trust store";
        case Failure::kTlsSetup:
            return "TLS setup";
        case Failure::kResolve:
            return "resolve";
        case Failure::kRefused:
            return "refused";
        case Failure::kConnect:
            return "connect";
        case Failure::kHandshake:
            return "handshake";
        case Failure::kWrite:
            return "write";
        case Failure::kRead:
            return "read";
        case Failure::kNoAnswer:
            return "no answer";
        case Failure::kTooLarge:
            return "too large";
        case Failure::kInternal:
            return "internal";
    }
    return "internal";
}

OutboundResponse SendOutbound(const OutboundRequest& request) {
    OutboundResponse out;
    try {
        std::string wire;
        if (!Serialize(request, wire, out.error)) {
            out.failure = Failure::kRequest;
            return out;
        }
        if (request.https) {
            SendTls(request, wire, out);
        } else {
            SendPlain(request, wire, out);
        }
    } catch (const std::exception& e) {
        out = OutboundResponse{};
        out.failure = Failure::kInternal;
        out.error = e.what();
    }
    return out;
}

}  // namespace Transport
