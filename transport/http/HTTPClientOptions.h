#pragma once

#include <chrono>
#include <string>

#include "transport/http/OutboundRequest.h"
#include "transport/http/ProxyTimeouts.h"

namespace Transport {

// How an outbound HTTP client checks its peers and how long each step may take. The limits are
// those of the outbound engine (OutboundLimits): the resolve, connect and handshake stages, each
// write and read step, the whole answer and the whole exchange.
struct HTTPClientOptions {
    // Verify the HTTPS server's certificate chain and host name (TLS 1.2 at least). A caller
    // that must accept an unverified peer sets this to false explicitly; nothing does by default.
    bool verifyPeer = true;
    // PEM file of the CA certificates to trust instead of the system trust store; empty means
    // the system store.
    std::string trustStoreFile;

    std::chrono::milliseconds resolveTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};  // TLS handshake, shutdown
    // Each write of a request and each read step of a response: a peer that stays silent this
    // long fails the exchange.
    std::chrono::milliseconds ioTimeout{std::chrono::seconds(30)};
    // Reading the whole answer (and the TLS close after it), by default as long as the server's
    // other outbound requests allow (OutboundLimits): a peer that trickles its answer cannot
    // hold the client. Zero: only ioTimeout per step, for a caller that bounds the exchange
    // itself.
    std::chrono::milliseconds readTimeout{OutboundLimits{}.read};
    // The connection set-up with the first exchange, and each later exchange on its own; zero:
    // the sum of the stage limits.
    std::chrono::milliseconds overallTimeout{0};
    // Each step of the proxy tunnel, also cut to connectTimeout.
    ProxyTimeouts proxy;

    // Which addresses the URL's host may resolve to: any (a host the operator configured), or
    // only those policy admits (a host a user or a partner chose). Through a proxy, the tunnel
    // is asked for the checked address rather than the name.
    PeerRule peers = PeerRule::kAnyAddress;
    AddressPolicy policy;
};

}  // namespace Transport
