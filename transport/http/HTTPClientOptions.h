#pragma once

#include <chrono>
#include <string>

#include "transport/http/ProxyTimeouts.h"

namespace Transport {

// How an outbound HTTP client checks its peers and how long each step may take.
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
    ProxyTimeouts proxy;
};

}  // namespace Transport
