#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace Common {
uint64_t AddressSourceKey(std::string_view address);
}

// One WebSocket connection of a client application or a worker node, as the core and the
// registries know it. Always held through std::shared_ptr; holders never delete it. Registries
// compare and hash connections by object address, never by content.
//
// Every operation is safe to call from any thread and none calls back into its caller.
class IWSSession {
public:
    virtual ~IWSSession() = default;

    // Queues one frame: text when the message starts with '{', binary otherwise (also when
    // empty). Never blocks on the network and never reports failure; messages written by one
    // thread leave in call order. After close (or after the connection was dropped for being
    // too slow) messages are discarded silently.
    virtual void write(std::string&& message) = 0;

    // Queues one notice as write does, as the latest of its kind (a command number) about one
    // subject (a user id): a notice of the same kind and subject still queued and not yet being
    // written is dropped, and this one takes its turn behind everything written before it. Such
    // notices may wait a moment for others, so that a burst of them leaves as few frames as the
    // states they end in; any other frame written after them sends them first.
    virtual void write_latest(std::string&& message, std::uint32_t kind, std::int64_t subject) {
        (void)kind;
        (void)subject;
        write(std::move(message));
    }

    // Closes the connection once with code 1000; later calls do nothing.
    virtual void close() = 0;

    // Peer address as text (IPv4-mapped form for IPv4 peers of an IPv6 listener); empty when
    // it cannot be had, e.g. after the socket closed.
    virtual std::string client_ip() = 0;

    // Peer TCP port in decimal; empty when it cannot be had.
    virtual std::string client_port() = 0;

    // The peer has proved who it is: a client channel (command, media or blob) logged on, or a
    // worker node showed the node token. Until then the front end closes the connection at its
    // logon deadline, or sooner to make room near the connection limit. Cheap and non-blocking
    // (the registries call it); later calls do nothing. A session that needs no logon ignores it.
    virtual void logged_on() {}
};

// The source that the lines a connection's input triggers are throttled by: its peer's address,
// so that every connection from one address shares one budget (Common::SourceLogThrottle).
inline uint64_t LogSource(IWSSession* session) {
    return session ? Common::AddressSourceKey(session->client_ip()) : 0;
}
