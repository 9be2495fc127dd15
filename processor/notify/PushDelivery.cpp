// One web push delivery: encrypt, authorise, then one outbound HTTPS request to the push
// service (Transport::SendOutbound), each network stage under its own time limit.
#include <spdlog/spdlog.h>

#include <chrono>

#include "common/SourceLog.h"
#include "processor/notify/PushCrypto.h"
#include "processor/notify/PushEndpoint.h"
#include "processor/notify/PushNotificationSender.h"
#include "transport/http/OutboundRequest.h"

namespace Processor {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& ReplyLog() {
    // Built on first use, which C++ makes thread-safe, then shared by every delivery in the
    // process. The two calls below pass client_id as the source, so one client's bad answers use
    // up that client's share of log lines and not another's.
    static Common::SourceLogThrottle throttle;
    return throttle;
}

using Failure = Transport::OutboundResponse::Failure;
using Transport::OutboundStage;

// Given to each of the five stages separately, not to the request as a whole: five stages that
// each use it up take 50 seconds. A delivery in progress can therefore outlast the sender's drain
// time at shutdown.
constexpr std::chrono::milliseconds kStageLimit{10000};
constexpr size_t kReadBytes = 4096;
// Caps how much of the remote side's first line goes into a log line.
constexpr size_t kFirstLineShown = 256;
constexpr std::string_view kUserAgent = "Meridvolta-Push/1.0";

// Only assembles the request and does no I/O. The url must already have passed
// IsAcceptableEndpoint, since nothing is checked again here; the caller adds onStage before
// sending.
Transport::OutboundRequest BuildRequest(const ParsedUrl& url,
                                        const PushNotificationSender::SendConfig& config,
                                        const std::string& authorization,
                                        const std::string& publicKey,
                                        const PushCrypto::Bytes& body) {
    Transport::OutboundRequest request;
    request.host = url.host;
    request.port = url.port;
    request.method = "POST";
    request.target = url.target;
    // The encoding must name the format PushCrypto::Encrypt produced, or the browser can't decrypt
    // the message. TTL is how many seconds the push service may hold the message for a browser
    // that is offline.
    request.fields = {{"Host", url.host},
                      {"User-Agent", std::string(kUserAgent)},
                      {"TTL", std::to_string(config.ttl)},
                      {"Content-Type", "application/octet-stream"},
                      {"Content-Encoding", "aes128gcm"},
                      {"Authorization", authorization},
                      {"Crypto-Key", "p256ecdsa=" + publicKey},
                      {"Connection", "close"}};
    // The body is binary, so the length is passed explicitly; a zero byte inside it would
    // otherwise end the copy early.
    request.body.assign(reinterpret_cast<const char*>(body.data()), body.size());
    // Only public addresses: an endpoint must not reach into the server's own networks.
    request.policy = Transport::AddressPolicy{config.allow_loopback, false};
    request.form = Transport::ResponseForm::kStatusLine;  // the status decides; the rest is moot
    request.limits.resolve = request.limits.connect = request.limits.handshake =
        request.limits.write = request.limits.read = kStageLimit;
    request.limits.headerBytes = kReadBytes;
    return request;
}

}  // namespace

// Works in a fixed order: check the endpoint, encrypt, sign, send, then turn the outcome into a
// SendResult. The steps before SendOutbound open no connection to the push service, so a bad key
// or URL fails early. The settings come in as an argument, so settingsMutex_ isn't needed. Callers
// delete the subscription on Expired, so any outcome that doesn't prove it gone must be Failed.
PushNotificationSender::SendResult PushNotificationSender::SendToSubscription(
    const Subscription& subscription, std::string_view payload, const SendConfig& config) const {
    const int64_t id = subscription.client_id;
    ParsedUrl url;
    // The first call fills url for the rest of the method, the second applies the stricter sending
    // rules. The check is made at each delivery because the endpoint comes from a stored row.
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
    // Must run before BuildRequest, as it also fills publicKey. An empty result covers a key that
    // can't be decoded or used and a failed signature.
    const std::string authorization =
        BuildVapidAuthorization(subscription.endpoint, config, &publicKey);
    if (authorization.empty()) {
        error_->warn(
            "PushNotificationSender VAPID authorization failed (client_id: {0}, endpoint_host: "
            "{1})",
            id, host);
        return SendResult::Failed;
    }

    Transport::OutboundRequest request = BuildRequest(url, config, authorization, publicKey, body);
    // Captures locals by reference, which holds because request and the SendOutbound call both
    // stay within this method.
    request.onStage = [&](OutboundStage stage, size_t written) {
        switch (stage) {
            case OutboundStage::kResolve:
                system_->info(
                    "PushNotificationSender stage resolve (client_id: {0}, endpoint_host: {1})", id,
                    host);
                break;
            case OutboundStage::kHandshake:
                system_->info(
                    "PushNotificationSender stage handshake (client_id: {0}, endpoint_host: {1})",
                    id, host);
                break;
            case OutboundStage::kWrite:
                system_->info(
                    "PushNotificationSender stage write (client_id: {0}, endpoint_host: {1})", id,
                    host);
                break;
            // The read stage starts once the request is out, so this is where the written byte
            // count is known and logged.
            case OutboundStage::kRead:
                system_->info(
                    "PushNotificationSender stage written (client_id: {0}, endpoint_host: {1}, "
                    "bytes: {2})",
                    id, host, written);
                system_->info(
                    "PushNotificationSender stage read (client_id: {0}, endpoint_host: {1})", id,
                    host);
                break;
            // No log line for this stage; it is listed so that the switch names each stage and a
            // compiler can flag a new one.
            case OutboundStage::kConnect:
                break;
        }
    };
    // Blocks the calling thread until the exchange ends. On the worker this holds up the notices
    // queued behind it.
    const Transport::OutboundResponse answer = Transport::SendOutbound(request);
    // Has no default, so a compiler can flag a new Failure value that isn't handled. Each failure
    // maps to Failed, never Expired: trouble on the way says nothing about whether the
    // subscription still exists.
    switch (answer.failure) {
        case Failure::kNone:
            break;
        case Failure::kTrustStore:
            error_->warn("PushNotificationSender trust store error: {0}", answer.error);
            return SendResult::Failed;
        case Failure::kResolve:
            error_->warn(
                "PushNotificationSender resolve error (client_id: {0}, endpoint_host: {1}, "
                "error: {2})",
                id, host, answer.error);
            return SendResult::Failed;
        case Failure::kRefused:
            error_->warn(
                "PushNotificationSender endpoint address refused (client_id: {0}, "
                "endpoint_host: {1})",
                id, host);
            return SendResult::Failed;
        case Failure::kConnect:
            error_->warn(
                "PushNotificationSender connect error (client_id: {0}, endpoint_host: {1}, "
                "error: {2})",
                id, host, answer.error);
            return SendResult::Failed;
        case Failure::kHandshake:
            error_->warn(
                "PushNotificationSender TLS handshake error (client_id: {0}, endpoint_host: {1}, "
                "error: {2})",
                id, host, answer.error);
            return SendResult::Failed;
        // Logs the target and the bytes written too, which shows how far the request got.
        case Failure::kWrite:
            error_->warn(
                "PushNotificationSender HTTP write error (client_id: {0}, endpoint_host: {1}, "
                "target: {2}, bytes: {3}, error: {4})",
                id, host, url.target, answer.written, answer.error);
            return SendResult::Failed;
        case Failure::kRead:
        // An answer over the size limit shares the read error line; the error text tells them
        // apart.
        case Failure::kTooLarge:
            error_->warn(
                "PushNotificationSender HTTP read error (client_id: {0}, endpoint_host: {1}, "
                "error: {2})",
                id, host, answer.error);
            return SendResult::Failed;
        case Failure::kNoAnswer:
            error_->warn(
                "PushNotificationSender HTTP empty response (client_id: {0}, endpoint_host: {1}, "
                "error: {2})",
                id, host, answer.error);
            return SendResult::Failed;
        case Failure::kInternal:
            error_->warn("PushNotificationSender HTTP error: {0}", answer.error);
            return SendResult::Failed;
        // No line here, but ProcessJob still logs a failed send with the client and host.
        case Failure::kRequest:
        case Failure::kTlsSetup:
            return SendResult::Failed;
    }

    const std::string shown = answer.firstLine.substr(0, kFirstLineShown);
    const int status = answer.status;
    // The exchange itself succeeded, yet no usable status came out of the first line, so the
    // outcome is unknown and the subscription is kept.
    if (status < 1) {
        Common::LogFromSource(
            ReplyLog(), static_cast<uint64_t>(id), *error_, spdlog::level::warn,
            "PushNotificationSender HTTP response parse failed (client_id: {0}, "
            "endpoint_host: {1}, first_line: {2})",
            id, host, shown);
        return SendResult::Failed;
    }
    // Logged only: the status has already arrived, so a faulty TLS close doesn't change the
    // result.
    if (!answer.closeError.empty()) {
        error_->warn("PushNotificationSender TLS shutdown error (endpoint_host: {0}, error: {1})",
                     host, answer.closeError);
    }

    // Any 2xx means the push service accepted the message, not that the browser has shown it.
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
    // 404 and 410 are how a push service says that a subscription is gone. So 410 gives Expired
    // and ProcessJob deletes the row, while 429 or 503 gives Failed and the row stays for later
    // notices.
    return status == 404 || status == 410 ? SendResult::Expired : SendResult::Failed;
}

}  // namespace Processor
