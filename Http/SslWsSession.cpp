/*
 * Carries a WebSocket connection over TLS: the upgrade function moves the encrypted stream out of
 * the HTTP session into a new session object, whose shared base does the protocol work through
 * ws().
 */
#include "Http/WsSession.h"

#include "Http/WsSessionImpl.h"

namespace Http {
namespace {

class ssl_websocket_session : public websocket_session<ssl_websocket_session>,
                              public std::enable_shared_from_this<ssl_websocket_session> {
public:
    ssl_websocket_session(beast::ssl_stream<beast::tcp_stream>&& stream,
                          Processor::IProcessor& core, ConnectionLimiter::Slot slot,
                          std::shared_ptr<ReceiveBudget> budget)
        : websocket_session(core, std::move(slot), std::move(budget)), ws_(std::move(stream)) {}
    websocket::stream<GatherStream<beast::ssl_stream<beast::tcp_stream>>>& ws() { return ws_; }

private:
    websocket::stream<GatherStream<beast::ssl_stream<beast::tcp_stream>>> ws_;
};

}  // namespace

bool make_websocket_session(beast::ssl_stream<beast::tcp_stream>& stream, request& req,
                            Processor::IProcessor& core, ConnectionLimiter::Slot slot,
                            std::shared_ptr<ReceiveBudget> budget) {
    // The temporary pointer is gone after this statement, so the session lives on only while
    // something begun in do_accept holds a reference. The caller's stream is left moved-from.
    std::make_shared<ssl_websocket_session>(std::move(stream), core, std::move(slot),
                                            std::move(budget))
        ->do_accept(std::move(req));
    return true;
}

}  // namespace Http
