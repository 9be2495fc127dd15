#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include "Http/HttpHelpers.h"

// The checks a request passes before it is routed, and the replies that refuse one. A request
// whose length the server could read differently from a proxy in front of it (RFC 9112 section
// 6) is refused and its connection closed, so that nothing behind its header can be taken for
// another request.
namespace Http {

// The status that refuses a request header: 400 for a Content-Length together with a
// Transfer-Encoding, a Transfer-Encoding on HTTP/1.0 or one whose last coding is not chunked,
// a missing Host on HTTP/1.1 or a repeated Host; 501 for a coding before chunked (none is
// decoded). 0 when the request may be routed.
unsigned framing_refusal(const http::request_header<>& req);

// The status that answers a failed request read: 431 for a header over the limit, 413 for a
// body over the limit, 400 for a malformed request. 0 for failures that are not the request's
// form (end of stream, a request cut short, timeouts, socket errors): those get no reply.
unsigned read_error_status(const boost::system::error_code& ec);

// The reply that refuses a request and ends its connection ("Connection: close"), with a short
// text body; a 503 carries Retry-After.
string_response refusal_response(unsigned status);

}  // namespace Http
