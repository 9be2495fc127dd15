#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Limits of the WebSocket sessions (the sessions themselves live in WsSession.cpp and are made
// by make_websocket_session, Http/WebSocketUpgrade.h).
namespace Http {

using namespace std::chrono_literals;

constexpr auto kWsHandshakeTimeout = 30s;      // opening and closing handshakes
constexpr auto kWsIdleTimeout = 20s;           // silence before the peer is dropped; ping at half
constexpr auto kWsCloseDrainTimeout = 5s;      // close waits this long for accepted messages
constexpr std::size_t kWsReadLimit = 8388608;  // largest incoming message
constexpr std::uint64_t kWsMaxPendingMessages = 256;    // per session
constexpr std::uint64_t kWsMaxPendingBytes = 16777216;  // per session, and per message
constexpr std::size_t kWsReadChunk = 65536;       // most bytes one read adds to a partial message
constexpr std::size_t kWsKeptReadBuffer = 16384;  // a larger read buffer is freed after a message

}  // namespace Http
