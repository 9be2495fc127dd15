#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "Http/HttpHelpers.h"

namespace Processor {
class IProcessor;
}

// The hand-over of an upgrade request from an HTTP session to a WebSocket session.
namespace Http {

// Takes the stream and the request over for a WebSocket session and returns true; the HTTP
// session then ends. Returns false, leaving both untouched, when this build serves no WebSocket
// sessions: the HTTP session then answers the request as an ordinary one.
bool make_websocket_session(boost::beast::tcp_stream& stream, request& req,
                            Processor::IProcessor& core);
bool make_websocket_session(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream,
                            request& req, Processor::IProcessor& core);

}  // namespace Http
