// One webhook attempt: a fresh resolution, TLS connection and request for every attempt, each
// network phase under its own time limit, and the outbound address policy applied to exactly
// the addresses that are connected to.
#include "integration/WebhookDelivery.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>

#include "common/Crypto.h"
#include "common/Hex.h"
#include "transport/http/BlockingIO.h"
#include "transport/http/PublicPeer.h"
#include "transport/http/TLSClientContext.h"

namespace Integration {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Transport::BlockingIO;
using Step = Transport::PublicPeerResult::Step;

namespace {

constexpr const char* kUserAgent = "Meridvolta-Webhook/1.0";
constexpr uint32_t kHeaderLimit = 8192;
constexpr uint64_t kBodyLimit = 65536;
constexpr size_t kErrorBodyShown = 512;

http::request<http::string_body> BuildRequest(const Delivery& delivery, const WebhookUrl& url,
                                              const std::string& timestamp,
                                              const std::string& signature) {
    http::request<http::string_body> request{http::verb::post, url.target, 11};
    request.set(http::field::host, url.authority);
    request.set(http::field::user_agent, kUserAgent);
    request.set(http::field::content_type, "application/json");
    request.set(http::field::accept, "application/json");
    request.set(http::field::connection, "close");
    request.set("X-Meridvolta-Event", delivery.event_type);
    request.set("X-Meridvolta-Delivery", delivery.id);
    request.set("X-Meridvolta-Timestamp", timestamp);
    request.set("X-Meridvolta-Signature", signature);
    request.body() = delivery.payload;
    request.prepare_payload();  // Content-Length, last
    return request;
}

// The error text of a non-2xx response: its body's start, else its reason phrase, else the
// standard one.
std::string ResponseError(const http::response<http::string_body>& response) {
    if (!response.body().empty()) return response.body().substr(0, kErrorBodyShown);
    if (!response.reason().empty()) return std::string(response.reason());
    return std::string(http::obsolete_reason(static_cast<http::status>(response.result_int())));
}

// One attempt's connection: its phases (connect, handshake, write, read with the closing
// shutdown), each under the phase limit; a phase that runs out of time closes the socket.
class Connection {
public:
    Connection(asio::ssl::context& tls, const DeliveryOptions& options)
        : stream_(ioc_, tls), options_(options) {}

    // Connects to the host under the address policy and shakes hands; "" or the error text.
    std::string Open(const WebhookUrl& url) {
        const auto connected =
            Transport::ConnectPublicPeer(ioc_, stream_.next_layer(), url.host, url.port,
                                         options_.policy, options_.phaseLimit, options_.phaseLimit);
        switch (connected.step) {
            case Step::kConnected:
                break;
            case Step::kResolve:
                return "DNS resolve failed: " + connected.error.message();
            case Step::kRefused:
                return std::string(kResolvedToPrivate);
            case Step::kConnect:
                return "connect failed: " + connected.error.message();
        }
        if (Transport::TLSClientContext::PrepareConnection(stream_.native_handle(), url.host,
                                                           true) != 0) {
            Transport::IpAddress literal;
            return Transport::ParseIpLiteral(url.host, literal)
                       ? "TLS IP verification setup failed"
                       : "TLS hostname verification setup failed";
        }
        const auto ec = Run(options_.phaseLimit, [&](auto handler) {
            stream_.async_handshake(asio::ssl::stream_base::client, handler);
        });
        if (ec) {
            return "TLS handshake failed: " +
                   Transport::TLSClientContext::DescribeHandshakeError(stream_.native_handle(), ec);
        }
        return "";
    }

    std::string Write(const http::request<http::string_body>& request) {
        const auto ec = Run(options_.phaseLimit, [&](auto handler) {
            http::async_write(
                stream_, request,
                [handler](const boost::system::error_code& e, size_t) mutable { handler(e); });
        });
        return ec ? "HTTP write failed: " + ec.message() : "";
    }

    // Reading and the closing shutdown share one limit.
    DeliveryResult ReadAndClose() {
        const auto deadline = std::chrono::steady_clock::now() + options_.phaseLimit;
        auto remaining = [&deadline] {
            return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now()),
                            std::chrono::milliseconds(1));
        };
        DeliveryResult result;
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        auto ec = Run(remaining(), [&](auto handler) {
            http::async_read_header(
                stream_, buffer, parser,
                [handler](const boost::system::error_code& e, size_t) mutable { handler(e); });
        });
        // This Beast does not hold a declared length against the body limit when the body
        // arrives with the header (it does for chunked and read-to-end bodies), so the header
        // is read first and the length checked here.
        if (!ec && parser.content_length() && *parser.content_length() > kBodyLimit) {
            ec = http::error::body_limit;
        }
        if (!ec && !parser.is_done()) {
            ec = Run(remaining(), [&](auto handler) {
                http::async_read(
                    stream_, buffer, parser,
                    [handler](const boost::system::error_code& e, size_t) mutable { handler(e); });
            });
        }
        if (ec) {
            result.error = "HTTP read failed: " + ec.message();
            return result;
        }
        const auto& response = parser.get();
        result.status = static_cast<int32_t>(response.result_int());
        if (result.status < 200 || result.status > 299) result.error = ResponseError(response);
        // The outcome of the shutdown changes nothing: the response is complete.
        Run(remaining(), [&](auto handler) { stream_.async_shutdown(handler); });
        return result;
    }

private:
    template <class Start>
    boost::system::error_code Run(std::chrono::milliseconds limit, Start&& start) {
        return BlockingIO::Run(ioc_, limit, std::forward<Start>(start), [this] {
            boost::system::error_code ignored;  // closing aborts the pending operation
            stream_.next_layer().close(ignored);
        });
    }

    asio::io_context ioc_;
    asio::ssl::stream<tcp::socket> stream_;
    const DeliveryOptions& options_;
};

DeliveryResult Exchange(const Delivery& delivery, const WebhookUrl& url, asio::ssl::context& tls,
                        const DeliveryOptions& options) {
    // An unsigned delivery is never sent: the partner could not tell it from a forgery.
    const std::string timestamp = std::to_string(std::time(nullptr));
    const std::string signature = WebhookSignature(delivery.secret, timestamp, delivery.payload);
    if (signature.empty()) return DeliveryResult{0, "cannot sign the delivery"};
    Connection connection(tls, options);
    std::string error = connection.Open(url);
    if (error.empty()) error = connection.Write(BuildRequest(delivery, url, timestamp, signature));
    if (!error.empty()) return DeliveryResult{0, std::move(error)};
    return connection.ReadAndClose();
}

}  // namespace

std::string Hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(Common::kHexLower[b >> 4]);
        out.push_back(Common::kHexLower[b & 0x0f]);
    }
    return out;
}

std::string WebhookSignature(std::string_view secret, std::string_view timestamp,
                             std::string_view body) {
    std::string signed_;
    signed_.reserve(timestamp.size() + 1 + body.size());
    signed_.append(timestamp).append(".").append(body);
    const std::string mac = Common::HmacSha256(secret, signed_);
    return mac.empty() ? std::string() : "sha256=" + Hex(mac);
}

DeliveryResult PostJson(const Delivery& delivery, const DeliveryOptions& options) {
    DeliveryResult result;
    try {
        WebhookUrl url;
        if (!ParseWebhookUrl(delivery.url, url, result.error)) return result;

        Transport::HTTPClientOptions tlsOptions;  // system trust store, verified, TLS 1.2+
        boost::system::error_code ec;
        auto tls = Transport::TLSClientContext::Make(tlsOptions, ec);
        if (ec) {
            result.error = "cannot load trusted CA paths: " + ec.message();
            return result;
        }
        return Exchange(delivery, url, *tls, options);
    } catch (const std::exception& e) {
        result.error = e.what();
        return result;
    }
}

}  // namespace Integration
