#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Limits of the WebSocket sessions (made by make_websocket_session, Http/WebSocketUpgrade.h) and
// of their write queues (Http/WsWriteQueue.h).
namespace Http {

using namespace std::chrono_literals;

constexpr auto kWsHandshakeTimeout = 30s;      // opening and closing handshakes
constexpr auto kWsIdleTimeout = 20s;           // silence before the peer is dropped; ping at half
constexpr auto kWsCloseDrainTimeout = 5s;      // close waits this long for accepted messages
constexpr std::size_t kWsReadLimit = 8388608;  // largest incoming message
// Queued outgoing messages. A session is a slow consumer when more than kWsSlowConsumerBytes
// stay queued for kWsSlowConsumerTime (it takes less than it is sent), or at once when its queue
// reaches a hard cap: a bursty but reading client rides out a burst of small notices.
constexpr std::uint64_t kWsMaxPendingMessages = 65536;   // per session, hard cap
constexpr std::uint64_t kWsMaxPendingBytes = 16777216;   // per session and per message, hard cap
constexpr std::uint64_t kWsSlowConsumerBytes = 1048576;  // per session
constexpr auto kWsSlowConsumerTime = 10s;
// A write of which the peer takes nothing for this long ends the session as a slow consumer,
// whether or not more is queued behind it and whatever the peer itself sends meanwhile.
constexpr auto kWsWriteStallTime = 10s;
// Notices that only the latest of counts (IWSSession::write_latest) wait this long for others of
// their kind and subject before they are written, unless another frame sends them first.
constexpr auto kWsNoticeHold = 100ms;
// Messages queued while a write is under way leave together, framed one by one and handed to the
// socket in one write: at most this many messages and bytes at a time (one larger message alone).
constexpr std::size_t kWsWriteBatchMessages = 256;
constexpr std::uint64_t kWsWriteBatchBytes = 65536;
// Dropped notices left in a queue before it is compacted (and at least half of it).
constexpr std::size_t kWsQueueCompactAt = 64;
constexpr std::size_t kWsReadChunk = 65536;       // most bytes one read adds to a partial message
// A message in more pieces than kWsMessagePieces must average at least kWsSmallPiece announced
// bytes a piece: one of many tiny fragments is refused as too big (close 1009) once its pieces
// pass the bound, so that a peer cannot keep an I/O thread busy with one frame per byte. A piece
// is a frame, empty ones and control frames inside the message too (WsFrameCounter).
constexpr std::size_t kWsMessagePieces = 8192;
constexpr std::size_t kWsSmallPiece = 1024;
constexpr std::size_t kWsKeptReadBuffer = 16384;  // a larger read buffer is freed after a message

}  // namespace Http
