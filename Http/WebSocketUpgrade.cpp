#include "Http/WebSocketUpgrade.h"

namespace Http {

// TODO(frontend): WebSocket sessions (handshake, read loop, command dispatch, write queue) take
// the connection here once they are built.
bool make_websocket_session(boost::beast::tcp_stream&, request&, Processor::IProcessor&) {
    return false;
}

bool make_websocket_session(boost::beast::ssl_stream<boost::beast::tcp_stream>&, request&,
                            Processor::IProcessor&) {
    return false;
}

}  // namespace Http
