/*
 * Fits the outbound engine to the transports: options become engine limits, and a failed stage
 * becomes one log line and one callback. The engine puts its outcome into answer_, so the wrappers
 * here read the failure kind and text from it right after a stage returns false. A connection goes
 * through ConnectDirect or TunnelTarget, then Handshake for HTTPS. Each request then runs Begin,
 * the engine's write and read, and Finish.
 */
#include "transport/http/HTTPExchange.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/Logger.h"
#include "transport/http/AddressPolicy.h"

namespace Transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Failure = OutboundResponse::Failure;

// Stands for "no limit on the whole answer": reading is then bounded by the per-step limit.
constexpr std::chrono::milliseconds kNoWholeLimit = std::chrono::hours(24 * 365);

// ioTimeout sets both the write and the idle limit. With a readTimeout of 0 and an ioTimeout of 30
// s, read becomes 365 days while idle stays at 30 s, so a silent peer still fails the exchange.
OutboundLimits LimitsOf(const HTTPClientOptions& options) {
    OutboundLimits limits;
    limits.resolve = options.resolveTimeout;
    limits.connect = options.connectTimeout;
    limits.handshake = options.handshakeTimeout;
    limits.write = options.ioTimeout;
    limits.read = options.readTimeout.count() > 0 ? options.readTimeout : kNoWholeLimit;
    limits.idle = options.ioTimeout;
    limits.overall = options.overallTimeout;
    return limits;
}

bool HasControlOrSpace(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, a byte from 0x80 up would be negative and pass the <= 0x20 test;
        // the cast keeps such bytes from counting as control characters.
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

}  // namespace

HTTPExchange::HTTPExchange(std::string className, asio::io_context& ioc,
                           const HTTPClientOptions& options, IImpl::ErrorCallback onError)
    : className_(std::move(className)),
      options_(options),
      onError_(std::move(onError)),
      errorLog_(Common::GetLogger(Common::kErrorLogger)),
      engine_(ioc, LimitsOf(options), answer_) {}

HTTPExchange::~HTTPExchange() = default;

void HTTPExchange::Fail(std::string_view where, std::string_view step, int value,
                        std::string_view message) {
    errorLog_->error("{0} :: {1}: (v: {2:d}, m:{3})", where, step, value, message);
    if (onError_) onError_(value, message);
}

// Takes the code from the engine and the text from answer_, so it has to run before Begin replaces
// answer_.
void HTTPExchange::FailStage(std::string_view where, std::string_view step) {
    Fail(where, step, engine_.Code().value(), answer_.error);
}

// The pointer leads into this object's own options_ and is valid only as long as the object lives.
const AddressPolicy* HTTPExchange::Policy() const {
    return options_.peers == PeerRule::kPolicy ? &options_.policy : nullptr;
}

void HTTPExchange::FailConnect() {
    FailStage(className_,
              answer_.failure == Failure::kResolve ? "resolver error" : "connect error");
}

bool HTTPExchange::ConnectDirect(tcp::socket& socket, const std::string& host,
                                 const std::string& port) {
    if (engine_.Connect(socket, host, port, Policy())) return true;
    FailConnect();
    // A resolve failure or a timeout does not get the socket reopened. The difference shows in
    // Run, which returns an empty string without a report when the socket is closed, but reports a
    // failed write when it is open.
    if (answer_.failure == Failure::kConnect && !answer_.timedOut) {
        boost::system::error_code ignored;  // a socket that cannot be opened stays closed
        socket.open(tcp::v4(), ignored);
    }
    return false;
}

bool HTTPExchange::TunnelTarget(const std::string& host, const std::string& port,
                                std::string& target) {
    if (engine_.TunnelTarget(host, port, Policy(), target)) return true;
    FailConnect();
    return false;
}

ProxyTimeouts HTTPExchange::TunnelTimeouts() const {
    ProxyTimeouts t = options_.proxy;
    // With a connectTimeout of 10 s, a step limit of 30 s becomes 10 s and one of 5 s stays as it
    // is.
    for (auto* limit : {&t.connect, &t.write, &t.reply, &t.connectReply})
        *limit = std::min(*limit, options_.connectTimeout);
    return t;
}

bool HTTPExchange::Handshake(OutboundExchange::TlsStream& stream, const std::string& host) {
    const char* step = nullptr;
    // This has to precede the handshake, because the server name travels in the client's first
    // handshake message.
    if (!engine_.PrepareTls(stream, host, options_.verifyPeer)) {
        step = "SSL_set_tlsext_host_name";
    } else if (!engine_.Handshake(stream)) {
        step = "handshake error";
    }
    if (step == nullptr) return true;
    FailStage(className_, step);
    // Nothing can go over a connection without its TLS session: closed here, the transport
    // counts as not connected and its requests fail quietly, the failure told once.
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
    return false;
}

void HTTPExchange::Close(OutboundExchange::TlsStream& stream) {
    engine_.Close(stream, options_.handshakeTimeout);
}

bool HTTPExchange::Begin(const std::string& where, const std::string& hostHeader,
                         std::string_view target, std::string_view method, std::string_view body,
                         uint64_t bodyLimit, std::string& wire) {
    // The count is read before it is raised: the first request sees 0 and stays on the clock of
    // the set-up, the second sees 1 and restarts it. A request rejected further down counts too.
    if (exchanges_++ > 0) engine_.Restart();
    // Clears the status, body and error of the previous exchange by assigning in place, so the
    // engine goes on filling the same object.
    answer_ = OutboundResponse{};
    engine_.Limits().bodyBytes = bodyLimit;
    OutboundRequest request;
    // The match is exact and case-sensitive: "POST" gives POST, any other text gives GET.
    request.method = method == "POST" ? "POST" : "GET";
    request.target = std::string(target);
    request.fields = {{"Host", hostHeader}, {"User-Agent", std::string(kUserAgent)}};
    request.body = std::string(body);
    std::string error;
    // The Host value goes into the head as it is: CR LF or spaces would inject fields.
    if (HasControlOrSpace(hostHeader)) error = "control character or space in the Host field";
    // A bad Host value skips Serialize, so error keeps its own text. Either rejection comes before
    // anything is written to the connection.
    if (!error.empty() || !OutboundExchange::Serialize(request, wire, error)) {
        Fail(where, "http::write error", static_cast<int>(boost::system::errc::invalid_argument),
             error);
        return false;
    }
    return true;
}

// Only a completely read response gets here, so after a failed write or read lastStatus_ keeps the
// earlier value. A 399 returns its body; a 400 is reported and its body is withheld.
std::string HTTPExchange::Finish(const std::string& where) {
    lastStatus_ = answer_.status;
    if (lastStatus_ >= 400) {
        Fail(where, "http status error", lastStatus_, answer_.reason);
        return {};
    }
    return std::move(answer_.body);
}

}  // namespace Transport
