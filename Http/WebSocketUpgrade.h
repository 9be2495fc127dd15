#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "Http/HttpHelpers.h"

namespace Processor {
class IProcessor;
}

// The hand-over of an upgrade request from an HTTP session to a WebSocket session.
namespace Http {

// Takes the stream and the request over for a WebSocket session (handshake, read loop, command
// dispatch, write queue; Http/WsSession.cpp) and returns true; the HTTP session then ends.
bool make_websocket_session(boost::beast::tcp_stream& stream, request& req,
                            Processor::IProcessor& core);
bool make_websocket_session(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream,
                            request& req, Processor::IProcessor& core);

}  // namespace Http
