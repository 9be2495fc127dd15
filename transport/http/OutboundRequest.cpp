/*
 * Sends one HTTP or HTTPS request on the calling thread and fills an OutboundResponse.
 * SendOutbound checks port and host and serializes the request into one string before a connection
 * is tried, then hands that string to SendPlain or SendTls. Both build their own io_context,
 * OutboundExchange and socket, and run the exchange's steps as a chain that stops at the first one
 * to return false. The exchange holds the response from its construction, so the senders return
 * nothing. A standard exception from these steps ends as kInternal.
 */
#include "transport/http/OutboundRequest.h"

#include <exception>

#include "transport/http/OutboundExchange.h"
#include "transport/http/TLSClientContext.h"

namespace Transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Failure = OutboundResponse::Failure;
using TlsStream = OutboundExchange::TlsStream;

// Null means no address check, which is how ResolvePeer and ConnectPeer read it too. The pointer
// leads into the request, so the request must outlive its use.
const AddressPolicy* PolicyOf(const OutboundRequest& request) {
    return request.peers == PeerRule::kPolicy ? &request.policy : nullptr;
}

void SendPlain(const OutboundRequest& request, const std::string& wire, OutboundResponse& out) {
    asio::io_context ioc;  // run only by the calling thread, inside the stages
    OutboundExchange exchange(ioc, request.limits, out);
    exchange.OnStage(request.onStage);
    tcp::socket socket(ioc);
    // The order is fixed by the short circuit: a failed Connect means no Write, and a failed Write
    // means no Read. The socket is passed twice because over TLS the stream and the TCP socket
    // beneath it are different objects.
    if (!exchange.Connect(socket, request.host, request.port, PolicyOf(request)) ||
        !exchange.Write(socket, socket, wire) || !exchange.Read(socket, socket, request.form))
        return;
    boost::system::error_code ignored;  // the answer is complete; how the close goes is moot
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

void SendTls(const OutboundRequest& request, const std::string& wire, OutboundResponse& out) {
    HTTPClientOptions options;  // the peer's chain and name verified, TLS 1.2 at least
    options.trustStoreFile = request.trustStoreFile;
    boost::system::error_code ec;
    const auto tls = TLSClientContext::Make(options, ec);
    asio::io_context ioc;
    OutboundExchange exchange(ioc, request.limits, out);
    exchange.OnStage(request.onStage);
    // Tested before tls is dereferenced below. The exchange is built first so that this failure
    // can be reported through it like that of a later stage.
    if (ec) {
        exchange.Fail(Failure::kTrustStore, ec.message());
        return;
    }
    TlsStream stream(ioc, *tls);
    // A reference into stream, not a second socket: Connect opens the TCP layer that the handshake
    // then runs over.
    tcp::socket& socket = stream.next_layer();
    // PrepareTls comes first because the server name and the name to verify must be set before the
    // handshake uses them.
    if (!exchange.PrepareTls(stream, request.host, true) ||
        !exchange.Connect(socket, request.host, request.port, PolicyOf(request)) ||
        !exchange.Handshake(stream) || !exchange.Write(stream, socket, wire) ||
        !exchange.Read(stream, socket, request.form))
        return;
    exchange.Close(stream);
}

// The port and host as SendOutbound takes them: a port the resolver would read as another, or a
// host that would break the Host field, is refused before anything is sent.
bool CheckPeer(const OutboundRequest& request, std::string& error) {
    if (!OutboundExchange::IsValidPort(request.port)) {
        error = "invalid port";
        return false;
    }
    // The length 3 is given because the set itself contains a NUL; without it the view would end
    // after CR LF and a NUL in the host would pass.
    if (request.host.empty() ||
        request.host.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        error = "invalid host";
        return false;
    }
    return true;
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
    // Reached only by a value outside the enumerators. With no default case, a compiler can warn
    // when a new Failure lacks its name.
    return "internal";
}

OutboundResponse SendOutbound(const OutboundRequest& request) {
    OutboundResponse out;
    try {
        std::string wire;
        if (!CheckPeer(request, out.error) ||
            !OutboundExchange::Serialize(request, wire, out.error)) {
            out.failure = Failure::kRequest;
            return out;
        }
        if (request.https) {
            SendTls(request, wire, out);
        } else {
            SendPlain(request, wire, out);
        }
    } catch (const std::exception& e) {
        // Starts from a fresh response, so a status or body read before the exception does not
        // stand beside kInternal.
        out = OutboundResponse{};
        out.failure = Failure::kInternal;
        out.error = e.what();
    }
    return out;
}

}  // namespace Transport
