#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

class IWSSession;

namespace Processor {

class TranslatorPool;

// Media over WebSocket for clients that cannot send UDP. Each SSRC a client names gets its own
// loopback UDP socket: the payload of the client's frame leaves that socket for 127.0.0.1 on the
// relay port the frame names, and what the relay sends back to the socket returns to the client
// as a frame of the same layout. For the relay such a client looks like any desktop client,
// except that its datagrams come from this host whoever sent them: the sockets are listed in
// Transport::ProxyPorts, and the client proves its SSRCs with key packets.
//
// Frame, both directions: channel (1 byte, 1), reserved (1), SSRC (4, big-endian), port (2:
// the relay port to send to / the port the datagram came from), packet type (2: 1 RTP, 2 RTCP,
// 0 other; not read from clients), payload (at most kMaxPayload bytes).
//
// Limits: frames may name only open relay ports of the pool; only datagrams from a relay port on
// loopback are framed back; a binding serves only the session that created it; a session holds
// at most kMaxSocketsPerSession bindings and the server kMaxSockets (each is a socket and a
// receive thread). The caller's admission test decides whether a session may have bindings.
//
// Thread-safe: one reader/writer lock guards the bindings; sends happen outside it.
class WSMServer {
public:
    using Session = std::shared_ptr<IWSSession>;
    static constexpr size_t kHeader = 10;
    static constexpr size_t kMaxPayload = 2048;
    static constexpr size_t kMaxSocketsPerSession = 64;
    static constexpr size_t kMaxSockets = 1024;

    // The pool outlives the server (both belong to the core).
    explicit WSMServer(const TranslatorPool& pool);
    ~WSMServer();
    WSMServer(const WSMServer&) = delete;
    WSMServer& operator=(const WSMServer&) = delete;

    // What Send did with a frame.
    enum class Outcome { Dropped, Sent, SentOnNewBinding };
    // A client frame to the relay. Short, oversized or refused frames are dropped. `admit` is
    // asked only before a binding is made for the session (the first frame of each SSRC): false
    // drops the frame.
    Outcome Send(const Session& session, std::string_view frame,
                 const std::function<bool()>& admit);
    // Closes and forgets every binding of the session. Not from a binding's receive thread.
    void EndSession(const Session& session);
    // Bindings held, all sessions together.
    size_t GetSocketCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Processor
