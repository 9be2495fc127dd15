/*
 * Turns an accepted plain TCP stream and its upgrade request into a WebSocket session, through a
 * class that gives the shared session code its stream and is reached only by
 * make_websocket_session.
 */
#include "Http/WsSession.h"

#include "Http/WsSessionImpl.h"

namespace Http {
namespace {

class plain_websocket_session : public websocket_session<plain_websocket_session>,
                                public std::enable_shared_from_this<plain_websocket_session> {
public:
    plain_websocket_session(beast::tcp_stream&& stream, Processor::IProcessor& core,
                            ConnectionLimiter::Slot slot, std::shared_ptr<ReceiveBudget> budget)
        : websocket_session(core, std::move(slot), std::move(budget)), ws_(std::move(stream)) {}
    websocket::stream<GatherStream<beast::tcp_stream>>& ws() { return ws_; }

private:
    websocket::stream<GatherStream<beast::tcp_stream>> ws_;
};

}  // namespace

bool make_websocket_session(beast::tcp_stream& stream, request& req, Processor::IProcessor& core,
                            ConnectionLimiter::Slot slot, std::shared_ptr<ReceiveBudget> budget) {
    // No pointer is kept here, so the session lives on only through references taken from
    // do_accept onwards. The caller's stream is moved from, although it is passed by reference.
    std::make_shared<plain_websocket_session>(std::move(stream), core, std::move(slot),
                                              std::move(budget))
        ->do_accept(std::move(req));
    return true;
}

}  // namespace Http
