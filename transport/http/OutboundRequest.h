#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "transport/http/AddressPolicy.h"

// The one outbound HTTP(S) request of the server's own senders (push services, webhooks): resolve the host, keep only the addresses the request's rule admits, connect,
// check the connected peer once more, shake hands with TLS verifying the certificate chain and
// the host name, write the request, read the answer under a size limit, and close. Every stage
// has its own time limit, and the whole request one more. A fresh connection per request; no
// proxy, no redirect followed, nothing kept between requests. The stages are those of
// OutboundExchange, which HTTPClient's transports run as well.
namespace Transport {

// Which addresses a request may reach.
enum class PeerRule {
    // Only those the request's AddressPolicy admits: every address the name resolves to must
    // pass (or nothing is connected), and the peer connected to is checked again.
    kPolicy,
    // Any address the name resolves to: only for a host the server's operator configured (the
    // vendor link), never for one a user or a partner chose.
    kAnyAddress,
};

// How much of the answer is read.
enum class ResponseForm {
    // The whole HTTP/1.1 response: its head (within headerBytes) and its body (within
    // bodyBytes), framed by its length, chunked coding or the end of the connection.
    kMessage,
    // Only the status line: read until its end, headerBytes or the end of the connection,
    // whichever comes first; its status code read leniently (any text after the first space
    // that starts with digits).
    kStatusLine,
};

// The stages in the order they run; the handshake only for HTTPS.
enum class OutboundStage { kResolve, kConnect, kHandshake, kWrite, kRead };

struct OutboundLimits {
    std::chrono::milliseconds resolve{std::chrono::seconds(10)};
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    std::chrono::milliseconds handshake{std::chrono::seconds(10)};
    std::chrono::milliseconds write{std::chrono::seconds(10)};
    // Reading the whole answer, and the TLS close after it.
    std::chrono::milliseconds read{std::chrono::seconds(10)};
    // The whole request; zero means the sum of the stages. A stage never runs past it.
    std::chrono::milliseconds overall{0};
    // Each single write or read step as well (a peer silent this long fails the stage); zero:
    // only the stage limits.
    std::chrono::milliseconds idle{0};
    size_t headerBytes = 8192;
    uint64_t bodyBytes = 65536;
};

struct OutboundRequest {
    bool https = true;
    std::string host;  // a name or an IP literal (IPv6 without brackets)
    std::string port;  // decimal, 1 to 65535
    std::string method = "GET";
    std::string target = "/";  // no control characters or spaces
    // Written in this order (Host among them); Content-Length follows last by itself for a
    // POST or a request with a body. No CR, LF or NUL in a value.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;

    PeerRule peers = PeerRule::kPolicy;
    AddressPolicy policy;        // with kPolicy; the default admits public addresses only
    std::string trustStoreFile;  // PEM file of trusted CAs; empty: the system trust store
    ResponseForm form = ResponseForm::kMessage;
    OutboundLimits limits;
    // Called as each stage begins, with the request bytes written so far (all of them once
    // kRead begins). Runs on the calling thread.
    std::function<void(OutboundStage, size_t written)> onStage;
};

struct OutboundResponse {
    enum class Failure {
        kNone,
        kRequest,     // the request itself is malformed (a field, the target, the port)
        kTrustStore,  // the trust store could not be loaded
        kTlsSetup,    // server name or name to verify could not be set
        kResolve,     // the name did not resolve
        kRefused,     // the address rule refused an address: nothing was sent
        kConnect,
        kHandshake,  // includes a certificate that does not verify
        kWrite,
        kRead,      // includes an answer that is not HTTP or is cut short
        kNoAnswer,  // the connection ended (without TLS close) before a byte of answer
        kTooLarge,  // the head or the body is over its limit
        kInternal,  // the library failed (the error says how)
    };
    Failure failure = Failure::kNone;
    std::string error;      // what failed, as the libraries say it; empty without a failure
    bool timedOut = false;  // the failure is a stage or the whole request running out of time

    int status = 0;  // 0 when no status was read (or, for kStatusLine, none could be read)
    // kMessage: the reason phrase, or the standard one for the status when the answer gives none.
    std::string reason;
    std::string firstLine;  // kStatusLine: the status line as it came, without CR LF
    std::vector<std::pair<std::string, std::string>> fields;  // kMessage: the header fields
    std::string body;                                         // kMessage
    size_t written = 0;                                       // request bytes written
    // The TLS close after the answer failed other than by the peer ending the connection;
    // the answer stands.
    std::string closeError;
};

// A short name of the failure for log lines: "none", "request", "trust store", "TLS setup",
// "resolve", "refused", "connect", "handshake", "write", "read", "no answer", "too large",
// "internal".
const char* FailureName(OutboundResponse::Failure failure);

// Sends the request and reads its answer on the calling thread, blocking for at most the
// overall limit (and the time an aborted step takes to complete). Never throws.
OutboundResponse SendOutbound(const OutboundRequest& request);

}  // namespace Transport
