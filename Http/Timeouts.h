#pragma once

#include <chrono>

// Deadlines of every stage of an HTTP connection, so that idle and slow peers cannot keep
// descriptors forever.
namespace Http {

using namespace std::chrono_literals;

constexpr auto kDetectTimeout = 10s;     // first bytes of a new connection
constexpr auto kHandshakeTimeout = 10s;  // TLS handshake, and the TLS shutdown
constexpr auto kHandshakeAnswerTimeout = 3s;  // the client's answer to the server's TLS flight
constexpr auto kHeaderTimeout = 30s;     // keep-alive wait plus the request line and fields
constexpr auto kBodyTimeout = 120s;      // the body of one request (up to 8 MiB)
constexpr auto kWriteTimeout = 60s;      // one reply
constexpr auto kLingerTimeout = 2s;      // after the reply that ends a connection, the peer's
                                         // unread input is drained this long before the close
constexpr auto kWsMessageTimeout = 30s;  // one WebSocket message, from its first bytes to its end

constexpr std::size_t kBodyLimit = 8388608;
constexpr std::size_t kHeaderLimit = 8192;
constexpr std::size_t kQueueLimit = 8;  // replies queued per connection; reading pauses at 8

}  // namespace Http
