#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>

#include "Http/ConnectionLimiter.h"
#include "Http/HttpHelpers.h"

namespace Processor {
class IProcessor;
}

// The hand-over of an upgrade request from an HTTP session to a WebSocket session.
namespace Http {

class ReceiveBudget;

// Takes the stream and the request over for a WebSocket session (handshake, read loop, command
// dispatch, write queue; Http/WsSession.cpp) and returns true; the HTTP session then ends. The
// session keeps the connection's slot until its socket closes; its partly received messages
// draw on budget (none: no limit).
bool make_websocket_session(boost::beast::tcp_stream& stream, request& req,
                            Processor::IProcessor& core, ConnectionLimiter::Slot slot,
                            std::shared_ptr<ReceiveBudget> budget);
bool make_websocket_session(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream,
                            request& req, Processor::IProcessor& core, ConnectionLimiter::Slot slot,
                            std::shared_ptr<ReceiveBudget> budget);

}  // namespace Http
