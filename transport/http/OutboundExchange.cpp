/*
 * Carries out the stages of an outbound exchange that do not depend on the stream type: resolving
 * and connecting, TLS set-up, handshake and close, building the request text and reading a status
 * line. The resolve, connect and handshake limits are cut to what is left before one shared
 * deadline, end_. A failing stage records its outcome through Fail, whose false result it can
 * return directly. For TLS the order is Connect, PrepareTls, Handshake, because the server name
 * and ALPN list travel in the handshake's first message.
 */
#include "transport/http/OutboundExchange.h"

#include <openssl/ssl.h>

#include <algorithm>

#include "transport/http/PublicPeer.h"
#include "transport/http/TLSClientContext.h"

namespace Transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Failure = OutboundResponse::Failure;

// ALPN wire form: the name is preceded by its length, 8 for http/1.1.
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// Floor for a step's time limit, so that a deadline already passed still gives a positive limit,
// which runs out almost at once.
constexpr std::chrono::milliseconds kLeast{1};
constexpr std::string_view kRefusedText = "the address rule refused an address";

bool IsTokenChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string::npos;
}

bool IsToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return IsTokenChar(static_cast<unsigned char>(c));
    });
}

// A space would end the target early in the request line, and CR or LF would end the line itself.
// Bytes from 0x80 up pass; the unsigned cast keeps them from comparing as negative.
bool IsValidTarget(std::string_view target) {
    return !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

bool IsValidValue(std::string_view value) {
    // The explicit length 3 keeps the NUL in the searched set; a view made from the bare literal
    // would end before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

bool OutboundExchange::IsValidPort(std::string_view port) {
    // Five digits at most keep value at 99999 or below, so it cannot overflow before the range
    // check: "65536" is refused, "00080" passes as 80.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

namespace {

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
        // Digits after the ninth are skipped, which keeps status within int. "HTTP/1.1 200 OK"
        // gives 200, "HTTP/1.1 OK" gives 0.
        if (digits < 9) status = status * 10 + (line[i] - '0');
    }
    return digits == 0 ? 0 : status;
}

bool IsEndOfStream(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

OutboundExchange::OutboundExchange(asio::io_context& ioc, const OutboundLimits& limits,
                                   OutboundResponse& out)
    : ioc_(ioc), limits_(limits), out_(out) {
    Restart();
}

void OutboundExchange::Restart() {
    const OutboundLimits& l = limits_;
    // With no overall limit, stages of 2, 3, 4, 5 and 6 seconds put the deadline 20 seconds from
    // now.
    const Milliseconds overall =
        l.overall.count() > 0 ? l.overall : l.resolve + l.connect + l.handshake + l.write + l.read;
    end_ = Clock::now() + overall;
}

bool OutboundExchange::Fail(Failure failure, std::string error, bool timedOut) {
    out_.failure = failure;
    out_.error = std::move(error);
    out_.timedOut = timedOut;
    code_ = timedOut ? make_error_code(asio::error::timed_out)
                     : make_error_code(boost::system::errc::invalid_argument);
    return false;
}

bool OutboundExchange::Fail(Failure failure, const boost::system::error_code& ec) {
    Fail(failure, ec.message(), ec == asio::error::timed_out);
    // Must follow the call above, which sets a generic code that would otherwise replace the
    // library's own.
    code_ = ec;
    return false;
}

OutboundExchange::Milliseconds OutboundExchange::Limit(Milliseconds stage) const {
    // A 5000 ms stage with 1200 ms left of the exchange gets 1200 ms; with nothing left it gets 1
    // ms.
    return std::max(std::min(stage, BlockingIO::Left(end_)), kLeast);
}

OutboundExchange::Milliseconds OutboundExchange::ReadLeft() const {
    // Whichever of the read stage's deadline and the exchange's comes first counts, so successive
    // read steps share one shrinking allowance.
    return std::max(BlockingIO::Left(std::min(readEnd_, end_)), kLeast);
}

bool OutboundExchange::Connect(tcp::socket& socket, const std::string& host,
                               const std::string& port, const AddressPolicy* policy) {
    using Step = PublicPeerResult::Step;
    Begin(OutboundStage::kResolve);
    if (!IsValidPort(port)) {
        // The resolver would take such a number modulo 65536 and connect to another port.
        return Fail(Failure::kResolve, asio::error::service_not_found);
    }
    std::vector<tcp::endpoint> targets;
    auto result = ResolvePeer(ioc_, host, port, policy, Limit(limits_.resolve), targets);
    // From ResolvePeer, kConnected means only that resolving succeeded. The connect step then uses
    // the same address list instead of resolving the name again, and its result replaces this one
    // for the switch below.
    if (result.step == Step::kConnected) {
        Begin(OutboundStage::kConnect);
        result = ConnectPeer(ioc_, socket, targets, policy, Limit(limits_.connect));
    }
    switch (result.step) {
        case Step::kConnected:
            return true;
        case Step::kResolve:
            return Fail(Failure::kResolve, result.error);
        case Step::kRefused:
            Fail(Failure::kRefused, std::string(kRefusedText));
            // Replaces the generic code set by Fail, so that callers of Code() can tell a refusal
            // from other failures.
            code_ = make_error_code(boost::system::errc::permission_denied);
            return false;
        case Step::kConnect:
            return Fail(Failure::kConnect, result.error);
    }
    return false;
}

bool OutboundExchange::TunnelTarget(const std::string& host, const std::string& port,
                                    const AddressPolicy* policy, std::string& target) {
    // Without a policy the name is passed on unresolved, and neither the resolve stage nor the
    // port check runs.
    if (policy == nullptr) {
        target = host;
        return true;
    }
    Begin(OutboundStage::kResolve);
    if (!IsValidPort(port)) return Fail(Failure::kResolve, asio::error::service_not_found);
    std::vector<tcp::endpoint> targets;
    const auto result = ResolvePeer(ioc_, host, port, policy, Limit(limits_.resolve), targets);
    if (result.step == PublicPeerResult::Step::kRefused) {
        Fail(Failure::kRefused, std::string(kRefusedText));
        code_ = make_error_code(boost::system::errc::permission_denied);
        return false;
    }
    if (result.step != PublicPeerResult::Step::kConnected)
        return Fail(Failure::kResolve, result.error);
    // Handing over the address instead of the name ties the proxy to a result that was checked
    // here.
    target = targets.front().address().to_string();
    return true;
}

bool OutboundExchange::PrepareTls(TlsStream& stream, const std::string& host, bool verifyPeer) {
    if (const unsigned long code =
            TLSClientContext::PrepareConnection(stream.native_handle(), host, verifyPeer)) {
        IpAddress literal;
        Fail(Failure::kTlsSetup, ParseIpLiteral(host, literal)
                                     ? "TLS IP verification setup failed"
                                     : "TLS hostname verification setup failed");
        // Set after Fail so that Code() carries the OpenSSL error instead of the generic one.
        code_ = boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category());
        return false;
    }
    // This OpenSSL call returns 0 on success, unlike most of its setters.
    if (SSL_set_alpn_protos(stream.native_handle(), kAlpnHttp11, sizeof(kAlpnHttp11)) != 0)
        return Fail(Failure::kTlsSetup, "TLS protocol selection setup failed");
    return true;
}

bool OutboundExchange::Handshake(TlsStream& stream) {
    Begin(OutboundStage::kHandshake);
    const auto ec = Run(stream.next_layer(), Limit(limits_.handshake), [&](auto handler) {
        stream.async_handshake(asio::ssl::stream_base::client, handler);
    });
    if (!ec) return true;
    Fail(Failure::kHandshake, TLSClientContext::DescribeHandshakeError(stream.native_handle(), ec),
         ec == asio::error::timed_out);
    code_ = ec;
    return false;
}

// A failure here goes to closeError alone; failure and Code() stay as they were, so an answer
// already read still counts as a success. The limit given is not cut to the exchange deadline.
void OutboundExchange::Close(TlsStream& stream, Milliseconds limit) {
    const auto ec = Run(stream.next_layer(), std::max(limit, kLeast),
                        [&](auto handler) { stream.async_shutdown(handler); });
    if (ec && !IsEndOfStream(ec)) out_.closeError = ec.message();
}

// Fields are checked while they are appended, so after a false result wire may hold part of a head
// and must not be sent.
bool OutboundExchange::Serialize(const OutboundRequest& request, std::string& wire,
                                 std::string& error) {
    if (!IsToken(request.method) || !IsValidTarget(request.target)) {
        error = "control character or space in the request method or target";
        return false;
    }
    wire.clear();
    wire.reserve(request.body.size() + 512);
    wire.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\n");
    for (const auto& [name, value] : request.fields) {
        if (!IsToken(name) || !IsValidValue(value)) {
            error = "invalid request field";
            return false;
        }
        wire.append(name).append(": ").append(value).append("\r\n");
    }
    // An empty POST still sends "Content-Length: 0", so the server does not wait for a body; a GET
    // without a body sends no length.
    if (request.method == "POST" || !request.body.empty()) {
        wire.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
    }
    wire.append("\r\n").append(request.body);
    return true;
}

bool OutboundExchange::FinishStatusLine(std::string& answer, size_t have,
                                        const boost::system::error_code& ec) {
    // Nothing arrived at all: a TLS connection cut without close_notify counts as no answer, any
    // other error, a plain end of stream included, as a read failure.
    if (ec && have == 0) {
        if (ec == asio::ssl::error::stream_truncated) return Fail(Failure::kNoAnswer, ec);
        return Fail(Failure::kRead, ec);
    }
    // A line cut short by the end of the connection is read as it is; one cut short by a
    // failure is not.
    if (ec && !IsEndOfStream(ec) && answer.substr(0, have).find("\r\n") == std::string::npos)
        return Fail(Failure::kRead, ec);
    // The buffer was allocated at the full head limit and filled with NULs; this leaves only the
    // bytes received.
    answer.resize(have);
    // Without a CR LF, find returns npos and the whole text is taken: "HTTP/1.1 204" cut off by
    // the end of the connection still gives status 204.
    out_.firstLine = answer.substr(0, answer.find("\r\n"));
    out_.status = ParseStatusCode(out_.firstLine);
    headRead_ = true;
    return true;
}

}  // namespace Transport
