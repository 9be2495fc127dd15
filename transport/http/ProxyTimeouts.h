#pragma once

#include <chrono>

namespace Transport {

// Time limits of a proxy tunnel's steps. A silent or stalled proxy fails the step once its limit
// has passed; nothing waits without bound.
struct ProxyTimeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(10)};  // resolve and TCP connect
    std::chrono::milliseconds write{std::chrono::seconds(10)};    // each request write
    std::chrono::milliseconds reply{std::chrono::seconds(5)};     // each short SOCKS5 reply read
    // The reply to the tunnel request itself (SOCKS5 CONNECT reply header, HTTP CONNECT reply
    // head): the proxy connects to the target before it answers.
    std::chrono::milliseconds connectReply{std::chrono::seconds(10)};
};

}  // namespace Transport
