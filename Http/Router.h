#pragma once

#include <cstdint>
#include <string>

#include "Http/HttpHelpers.h"

namespace Processor {
class IProcessor;
}

namespace Http {

// The router's view of an HTTP session's reply queue: each call queues one reply, replies go
// out in the order queued. Used only on the session's I/O thread.
class reply_sink {
public:
    virtual ~reply_sink() = default;
    virtual void operator()(string_response&& res) = 0;
    virtual void operator()(file_response&& res) = 0;
};

// What the router knows of the connection besides the request.
struct request_info {
    std::string client_ip;
};

// Turns one complete request into exactly one queued reply: the method gate, the target check
// and the fixed route list (static files, packages, PKI, speed test, stored objects, the API).
// Runs on the connection's I/O thread; calls the core concurrently with other connections.
void handle_request(Processor::IProcessor& core, request&& req, reply_sink& send,
                    const request_info& info);

// How the body of a request whose head has been read is to be read.
struct body_rule {
    // Read at all: only for a route that takes a body (a chunk of an upload, an object written,
    // an API route, the speed test's upload), from an address not banned there, and past the
    // route's token check (a stored-object write needs a writer's token; an API route the core
    // would refuse whatever its body, as one that does not exist or that needs an
    // administrator's token, takes none). Otherwise handle_request answers the head alone, with
    // an empty body, as it would answer the whole request.
    bool wanted = false;
    // Read before any token is checked, so that anyone may send it (the speed test's upload, an
    // API route that takes credentials, a refresh token or a registration): it is held to the
    // receive budget's share and places for such bodies.
    bool from_anyone = false;
    // The largest body the route reads (a larger one is refused, 413); 0: the session's own
    // limit.
    std::uint64_t limit = 0;
};
// No route's limit is smaller: a body no larger, already here whole, needs no asking.
inline constexpr std::uint64_t kSmallestBodyLimit = 65536;
// Nothing is counted or changed: handle_request does that for the request it answers.
body_rule body_wanted(Processor::IProcessor& core, const request& head, const request_info& info);

// The stored-object routes (uploads, blobs, "/storage/"); view is the target without one
// trailing "/". Queues exactly one reply.
void handle_storage_request(Processor::IProcessor& core, const request& req, std::string_view view,
                            std::string_view path, reply_sink& send);

// A single byte range of a Range header ("bytes=a-b", "bytes=a-", "bytes=-n") for a body of
// size bytes: none (answer the whole body: no header, another unit, a list or bad syntax), a
// part [first, last], or unsatisfiable (416).
struct ByteRange {
    enum Kind { kNone, kPart, kUnsatisfiable };
    Kind kind = kNone;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};
ByteRange parse_byte_range(std::string_view header, std::size_t size);

// The request target with its query removed: what log lines may show of it (a query can carry
// an access token).
std::string_view loggable_target(std::string_view target);

}  // namespace Http
