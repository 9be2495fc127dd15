// One web push delivery: encrypt, authorise, then a fresh HTTPS exchange with the push
// service, each network stage under its own time limit.
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "common/SourceLog.h"
#include "processor/notify/PushCrypto.h"
#include "processor/notify/PushEndpoint.h"
#include "processor/notify/PushNotificationSender.h"
#include "transport/http/BlockingIO.h"
#include "transport/http/PublicPeer.h"
#include "transport/http/TLSClientContext.h"

namespace Processor {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& ReplyLog() {
    static Common::SourceLogThrottle throttle;
    return throttle;
}

}  // namespace

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Transport::BlockingIO;
using Step = Transport::PublicPeerResult::Step;

namespace {

constexpr std::chrono::milliseconds kStageLimit{10000};
constexpr size_t kReadBytes = 4096;
constexpr size_t kFirstLineShown = 256;
constexpr std::string_view kUserAgent = "Meridvolta-Push/1.0";
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// The status code of an answer's first line, 0 when there is none.
int ParseStatus(std::string_view firstLine) {
    const size_t space = firstLine.find(' ');
    if (space == std::string_view::npos || space + 1 >= firstLine.size()) return 0;
    size_t i = space + 1;
    while (i < firstLine.size() && (firstLine[i] == ' ' || firstLine[i] == '\t')) ++i;
    int status = 0;
    size_t digits = 0;
    for (; i < firstLine.size() && firstLine[i] >= '0' && firstLine[i] <= '9'; ++i, ++digits) {
        if (digits < 9) status = status * 10 + (firstLine[i] - '0');
    }
    return digits == 0 ? 0 : status;
}

bool IsTruncation(const boost::system::error_code& ec) {
    return ec == asio::ssl::error::stream_truncated;
}

std::string BuildRequest(const ParsedUrl& url, const PushNotificationSender::SendConfig& config,
                         const std::string& authorization, const std::string& publicKey,
                         const PushCrypto::Bytes& body) {
    std::string request;
    request.reserve(body.size() + authorization.size() + 512);
    request += "POST " + url.target + " HTTP/1.1\r\n";
    request += "Host: " + url.host + "\r\n";
    request += "User-Agent: " + std::string(kUserAgent) + "\r\n";
    request += "TTL: " + std::to_string(config.ttl) + "\r\n";
    request += "Content-Type: application/octet-stream\r\n";
    request += "Content-Encoding: aes128gcm\r\n";
    request += "Authorization: " + authorization + "\r\n";
    request += "Crypto-Key: p256ecdsa=" + publicKey + "\r\n";
    request += "Connection: close\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request.append(reinterpret_cast<const char*>(body.data()), body.size());
    return request;
}

}  // namespace

PushNotificationSender::SendResult PushNotificationSender::SendToSubscription(
    const Subscription& subscription, std::string_view payload, const SendConfig& config) const {
    const int64_t id = subscription.client_id;
    ParsedUrl url;
    if (!parse_url(subscription.endpoint, url) || !IsAcceptableEndpoint(subscription.endpoint)) {
        error_->warn("PushNotificationSender invalid endpoint URL (client_id: {0})", id);
        return SendResult::Failed;
    }
    const std::string& host = url.host;
    system_->info("PushNotificationSender stage start (client_id: {0}, endpoint_host: {1})", id,
                  host);

    PushCrypto::Bytes body;
    if (!PushCrypto::Encrypt(subscription.p256dh, subscription.auth, payload, body)) {
        error_->warn("PushNotificationSender encrypt failed (client_id: {0}, endpoint_host: {1})",
                     id, host);
        return SendResult::Failed;
    }
    system_->info(
        "PushNotificationSender stage encrypted (client_id: {0}, endpoint_host: {1}, bytes: {2})",
        id, host, body.size());

    std::string publicKey;
    const std::string authorization =
        BuildVapidAuthorization(subscription.endpoint, config, &publicKey);
    if (authorization.empty()) {
        error_->warn(
            "PushNotificationSender VAPID authorization failed (client_id: {0}, endpoint_host: "
            "{1})",
            id, host);
        return SendResult::Failed;
    }

    try {
        asio::io_context ioc;
        Transport::HTTPClientOptions options;  // peer chain and host name verified
        boost::system::error_code ec;
        auto tls = Transport::TLSClientContext::Make(options, ec);
        if (ec) {
            error_->warn("PushNotificationSender trust store error: {0}", ec.message());
            return SendResult::Failed;
        }
        asio::ssl::stream<tcp::socket> stream(ioc, *tls);
        if (Transport::TLSClientContext::PrepareConnection(stream.native_handle(), host, true) !=
                0 ||
            SSL_set_alpn_protos(stream.native_handle(), kAlpnHttp11, sizeof(kAlpnHttp11)) != 0)
            return SendResult::Failed;

        system_->info("PushNotificationSender stage resolve (client_id: {0}, endpoint_host: {1})",
                      id, host);
        auto& socket = stream.next_layer();
        // Only public addresses: an endpoint must not reach into the server's own networks.
        const Transport::AddressPolicy policy{config.allow_loopback, false};
        const auto connected = Transport::ConnectPublicPeer(ioc, socket, host, url.port, policy,
                                                            kStageLimit, kStageLimit);
        switch (connected.step) {
            case Step::kConnected:
                break;
            case Step::kResolve:
                error_->warn(
                    "PushNotificationSender resolve error (client_id: {0}, endpoint_host: {1}, "
                    "error: {2})",
                    id, host, connected.error.message());
                return SendResult::Failed;
            case Step::kRefused:
                error_->warn(
                    "PushNotificationSender endpoint address refused (client_id: {0}, "
                    "endpoint_host: {1})",
                    id, host);
                return SendResult::Failed;
            case Step::kConnect:
                error_->warn(
                    "PushNotificationSender connect error (client_id: {0}, endpoint_host: {1}, "
                    "error: {2})",
                    id, host, connected.error.message());
                return SendResult::Failed;
        }
        auto closeSocket = [&socket] {
            boost::system::error_code ignored;  // closing aborts the pending operation
            socket.close(ignored);
        };

        system_->info("PushNotificationSender stage handshake (client_id: {0}, endpoint_host: {1})",
                      id, host);
        ec = BlockingIO::Run(
            ioc, kStageLimit,
            [&](auto handler) { stream.async_handshake(asio::ssl::stream_base::client, handler); },
            closeSocket);
        if (ec) {
            error_->warn(
                "PushNotificationSender TLS handshake error (client_id: {0}, endpoint_host: {1}, "
                "error: {2})",
                id, host,
                Transport::TLSClientContext::DescribeHandshakeError(stream.native_handle(), ec));
            return SendResult::Failed;
        }

        const std::string request = BuildRequest(url, config, authorization, publicKey, body);
        system_->info("PushNotificationSender stage write (client_id: {0}, endpoint_host: {1})", id,
                      host);
        size_t written = 0;
        ec = BlockingIO::Run(
            ioc, kStageLimit,
            [&](auto handler) {
                asio::async_write(
                    stream, asio::buffer(request),
                    [&written, handler](const boost::system::error_code& e, size_t n) mutable {
                        written = n;
                        handler(e);
                    });
            },
            closeSocket);
        if (ec) {
            error_->warn(
                "PushNotificationSender HTTP write error (client_id: {0}, endpoint_host: {1}, "
                "target: {2}, bytes: {3}, error: {4})",
                id, host, url.target, written, ec.message());
            return SendResult::Failed;
        }
        system_->info(
            "PushNotificationSender stage written (client_id: {0}, endpoint_host: {1}, bytes: "
            "{2})",
            id, host, written);

        system_->info("PushNotificationSender stage read (client_id: {0}, endpoint_host: {1})", id,
                      host);
        std::string answer(kReadBytes, '\0');
        size_t got = 0;
        // One read under one limit; the shutdown below shares that limit.
        const auto readDeadline = std::chrono::steady_clock::now() + kStageLimit;
        ec = BlockingIO::Run(
            ioc, kStageLimit,
            [&](auto handler) {
                stream.async_read_some(
                    asio::buffer(answer),
                    [&got, handler](const boost::system::error_code& e, size_t n) mutable {
                        got = n;
                        handler(e);
                    });
            },
            closeSocket);
        if (ec && !IsTruncation(ec)) {
            error_->warn(
                "PushNotificationSender HTTP read error (client_id: {0}, endpoint_host: {1}, "
                "error: {2})",
                id, host, ec.message());
            return SendResult::Failed;
        }
        if (got == 0) {
            error_->warn(
                "PushNotificationSender HTTP empty response (client_id: {0}, endpoint_host: {1}, "
                "error: {2})",
                id, host, ec.message());
            return SendResult::Failed;
        }
        answer.resize(got);
        const std::string_view firstLine = std::string_view(answer).substr(0, answer.find("\r\n"));
        const std::string shown(firstLine.substr(0, kFirstLineShown));
        const int status = ParseStatus(firstLine);
        if (status < 1) {
            Common::LogFromSource(
                ReplyLog(), static_cast<uint64_t>(id), *error_, spdlog::level::warn,
                "PushNotificationSender HTTP response parse failed (client_id: {0}, "
                "endpoint_host: {1}, first_line: {2})",
                id, host, shown);
            return SendResult::Failed;
        }

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            readDeadline - std::chrono::steady_clock::now());
        ec = BlockingIO::Run(
            ioc, std::max(left, std::chrono::milliseconds(1)),
            [&](auto handler) { stream.async_shutdown(handler); }, closeSocket);
        if (ec && !IsTruncation(ec) && ec != asio::error::eof) {
            error_->warn(
                "PushNotificationSender TLS shutdown error (endpoint_host: {0}, error: {1})", host,
                ec.message());
        }

        if (status >= 200 && status <= 299) {
            system_->info("PushNotificationSender HTTP response (status: {0}, endpoint_host: {1})",
                          status, host);
            return SendResult::Sent;
        }
        Common::LogFromSource(
            ReplyLog(), static_cast<uint64_t>(id), *error_, spdlog::level::warn,
            "PushNotificationSender HTTP response (status: {0}, endpoint_host: {1}, first_line: "
            "{2})",
            status, host, shown);
        return status == 404 || status == 410 ? SendResult::Expired : SendResult::Failed;
    } catch (const std::exception& e) {
        error_->warn("PushNotificationSender HTTP error: {0}", e.what());
        return SendResult::Failed;
    }
}

}  // namespace Processor
