#pragma once

// WebSocket sessions, plain and TLS: the opening handshake, the read loop that hands every
// message to the dispatcher (a message draws on the receive budget as it arrives and must end
// within its deadline and its bound of pieces), and the stream's side of the writing: the
// session runs the steps of its WsWriteQueue (which holds the slow-consumer rules), a batch's
// frames reaching the socket in one write (GatherStream). A template for the two files that
// instantiate it (PlainWsSession.cpp, SslWsSession.cpp), each stream type in a unit of its own;
// its names stay in an unnamed namespace, and nothing else includes this header.
#include "Http/WsSession.h"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Http/GatherStream.h"
#include "Http/HttpHelpers.h"
#include "Http/NetErrors.h"
#include "Http/ReceiveBudget.h"
#include "Http/Router.h"
#include "Http/Timeouts.h"
#include "Http/WebSocketUpgrade.h"
#include "Http/WsDispatch.h"
#include "Http/WsSessionLog.h"
#include "Http/WsWriteQueue.h"
#include "processor/IProcessor.h"
#include "processor/IWSSession.h"

namespace Http {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

template <class Derived>
class websocket_session : public IWSSession {
public:
    websocket_session(Processor::IProcessor& core, ConnectionLimiter::Slot slot,
                      std::shared_ptr<ReceiveBudget> budget)
        : processor(&core), slot_(std::move(slot)), hold_(std::move(budget), slot_.peer()) {}

    void write(std::string&& message) override { enqueue(std::move(message), std::nullopt); }
    void write_latest(std::string&& message, std::uint32_t kind, std::int64_t subject) override {
        enqueue(std::move(message), WsWriteQueue::NoticeKey{kind, subject});
    }
    void close() override;
    // As at the upgrade while the socket is open, empty once it has closed (the core keeps the
    // peer of a logged-on session itself). Any thread: the socket is touched on its I/O thread only.
    std::string client_ip() override { return open_.load() ? ip_ : std::string(); }
    std::string client_port() override { return open_.load() ? port_ : std::string(); }
    void logged_on() override;

    void do_accept(request req);

private:
    Derived& derived() { return static_cast<Derived&>(*this); }
    auto& ws() { return derived().ws(); }
    net::ip::tcp::socket& socket() { return beast::get_lowest_layer(ws()).socket(); }
    auto& gather() { return ws().next_layer(); }
    std::shared_ptr<IWSSession> self() { return derived().shared_from_this(); }
    static auto step_time() { return std::chrono::steady_clock::now(); }
    // Calls then(session) when timer expires `after` from now (not when it is cancelled).
    template <class Then>
    void arm(std::optional<net::steady_timer>& timer, net::steady_timer::duration after,
             Then then) {
        timer->expires_after(after);
        timer->async_wait([s = derived().shared_from_this(), then](error_code ec) {
            if (!ec) then(*s);
        });
    }
    void cancel_timers() {
        for (auto* t : {&drain_timer_, &message_timer_, &logon_timer_, &hold_timer_, &stall_timer_}) {
            if (*t) (*t)->cancel();
        }
    }

    void on_accept(error_code ec);
    void await_logon();
    void on_logged_on();
    void on_logon_deadline();
    void give_way();
    void do_read();
    void on_read(error_code ec, std::size_t bytes);
    void on_partial_message();
    void on_message_deadline(std::uint64_t serial);
    void drop_message();
    void end_read_loop();
    void refuse_message(websocket::close_code code);
    void finish();
    void enqueue(std::string&& message, std::optional<WsWriteQueue::NoticeKey> key);
    // On the I/O thread: does what the queue says next.
    void run(const WsWriteQueue::Step& step);
    void on_write(error_code ec, std::size_t bytes);
    // One timer per session, armed by a write and looking every half of kWsWriteStallTime while
    // writes go on, for the queue's progress deadline (WsWriteQueue::LookAtWrite).
    void watch_write() {
        arm(stall_timer_, kWsWriteStallTime / 2, [](auto& s) { s.on_write_watch(); });
    }
    void on_write_watch();
    void do_close();
    void start_close_frame(websocket::close_code code);
    void arm_drain(bool for_reply);
    void on_close(error_code ec);
    void do_abort();
    void logout() { logout_ws_session(*processor, self(), peer_); }

    Processor::IProcessor* processor;
    WsWriteQueue queue_;  // also whether the session is closing, aborted, its close frame sent
    beast::flat_buffer read_buffer;
    bool is_can = false;
    std::string bearer_token;
    // Set once at the upgrade, before the core sees the session; read-only afterwards.
    std::string ip_;
    std::string port_;
    std::atomic<bool> open_{true};  // false once the read loop ended or the socket was torn down
    // The rest is touched only on the I/O thread, which alone runs the connection's context.
    std::string peer_;  // "ip:port" as at the upgrade, for log lines after the socket closed
    std::optional<request> upgrade_request_;        // kept until the handshake completes
    std::optional<net::steady_timer> drain_timer_;  // queued messages at a close; the close reply
    ConnectionLimiter::Slot slot_;                  // released when the socket closes
    ReceiveBudget::Hold hold_;                      // the partly received message
    std::optional<net::steady_timer> message_timer_;
    std::optional<net::steady_timer> hold_timer_;  // the wait of queued notices
    std::optional<net::steady_timer> stall_timer_;  // the watch over the write under way
    std::uint64_t message_serial_ = 0;  // counts finished messages; tells a stale deadline
    bool message_started_ = false;      // part of a message is in read_buffer
    bool message_refused_ = false;      // the read loop ends with the pending read
    bool read_ended_ = false;
    ws_input_guard input_guard_;  // the address its error lines and malformed frames count to
    // Set by logged_on from any thread; the I/O thread then leaves the logon wait.
    std::atomic<bool> logged_on_{false};
    std::optional<net::steady_timer> logon_timer_;  // the logon deadline, until the logon
};

// ---- opening and reading ----

template <class Derived>
void websocket_session<Derived>::do_accept(request req) {
    error_code ec;  // a peer gone already leaves both empty
    if (const auto ep = socket().remote_endpoint(ec); !ec) {
        ip_ = ep.address().to_string(ec);
        port_ = std::to_string(ep.port());
    }
    peer_ = ip_ + ":" + port_;
    const std::string_view target(req.target().data(), req.target().size());
    const auto ua = req[http::field::user_agent];
    is_can = is_can_target(target);
    if (is_can) bearer_token = get_bearer_token(req);
    log_ws_accept_start(peer_, ip_, target, std::string_view(ua.data(), ua.size()));

    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = kWsHandshakeTimeout;
    timeouts.idle_timeout = kWsIdleTimeout;
    timeouts.keep_alive_pings = true;
    ws().set_option(timeouts);
    ws().read_message_max(kWsReadLimit);
    message_timer_.emplace(ws().get_executor());
    hold_timer_.emplace(ws().get_executor());
    stall_timer_.emplace(ws().get_executor());
    queue_.SetPeerAddress(ip_);
    ws().set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, bsv(kServerName)); }));
    upgrade_request_.emplace(std::move(req));
    await_logon();
    ws().async_accept(*upgrade_request_, beast::bind_front_handler(&websocket_session::on_accept,
                                                                   derived().shared_from_this()));
}

template <class Derived>
void websocket_session<Derived>::on_accept(error_code ec) {
    upgrade_request_.reset();
    if (ec) {
        // Closed to make room: said once, when it was closed.
        if (queue_.Aborted()) return;
        return log_ws_accept_failed(ec, peer_, ip_);
    }
    log_ws_accept_ok(peer_, ip_);
    if (!logged_on_.load()) {
        logon_timer_.emplace(ws().get_executor());
        arm(logon_timer_, slot_.logonTimeout(), [](auto& s) { s.on_logon_deadline(); });
    }
    if (is_can) open_can_link(*processor, self(), bearer_token, peer_);
    do_read();
}

// ---- the logon wait ----

// Until it logs on, a session gives way near the connection limit as a connection waiting for
// its request header does, and it is closed at its logon deadline (armed once the handshake is
// done), even while it answers every ping.
template <class Derived>
void websocket_session<Derived>::await_logon() {
    slot_.AwaitHeader([weak = derived().weak_from_this(), ex = ws().get_executor()] {
        net::post(ex, [weak] {
            if (const auto s = weak.lock()) s->give_way();
        });
    });
}

template <class Derived>
void websocket_session<Derived>::logged_on() {
    if (logged_on_.exchange(true)) return;
    net::post(ws().get_executor(), [s = derived().shared_from_this()] { s->on_logged_on(); });
}

template <class Derived>
void websocket_session<Derived>::on_logged_on() {
    slot_.HeaderArrived();
    if (logon_timer_) logon_timer_->cancel();
}

template <class Derived>
void websocket_session<Derived>::on_logon_deadline() {
    // A logon that came since, or a close under way, makes the deadline stale.
    if (logged_on_.load() || read_ended_ || queue_.Aborted() || queue_.Closing()) return;
    log_ws_logon_deadline(peer_, ip_, slot_.logonTimeout().count());
    slot_.HeaderArrived();
    // The read still pending ends the loop when it completes.
    message_refused_ = true;
    refuse_message(websocket::close_code::policy_error);
}

template <class Derived>
void websocket_session<Derived>::give_way() {
    // Chosen to make room, but logged on in the meantime: it stays (the newcomer was admitted
    // over the limit by the margin all the same).
    if (logged_on_.load() || queue_.Aborted() || read_ended_) return;
    log_ws_closed_to_make_room(peer_, ip_);
    queue_.BeginClosing();
    do_abort();
}

// Reads go a chunk at a time, so that a message's bytes are counted against the receive budget
// as they arrive, not once the whole message is in.
template <class Derived>
void websocket_session<Derived>::do_read() {
    ws().async_read_some(
        read_buffer, kWsReadChunk,
        beast::bind_front_handler(&websocket_session::on_read, derived().shared_from_this()));
}

template <class Derived>
void websocket_session<Derived>::on_read(error_code ec, std::size_t) {
    if (ec) {
        if (gather().Frames().Refused() && !queue_.Closing()) {
            // Frames that the stream takes in without handing a piece on (empty ones) passed
            // their bound: the layer below ended the read, and the connection ends with it.
            log_ws_message_in_too_many_pieces(peer_, ip_, gather().Frames().Pieces(),
                                              gather().Frames().Bytes());
            queue_.BeginClosing();
            return end_read_loop();
        }
        // Closing: our close, the peer's close handshake or the stream's own deadline had begun
        // to end the connection when the read ended.
        log_ws_read_end(ec, peer_, ip_, queue_.Closing() || !ws().is_open());
        return end_read_loop();
    }
    // The message passed its deadline while this read was pending; its close is under way.
    if (message_refused_) return end_read_loop();
    if (!ws().is_message_done()) return on_partial_message();
    // The core reads the message where it was received; nothing touches the buffer until the
    // call returns.
    const auto data = read_buffer.data();
    const std::string_view message(static_cast<const char*>(data.data()), data.size());
    {
        // Its writes join the queue at once; a write from this thread outside it is posted.
        WsWriteQueue::InlineScope inline_scope(queue_);
        // A logon the core finished since the last message (on this thread or another) counts.
        input_guard_.logged_on = logged_on_.load();
        dispatch_ws_message(*processor, self(), message, ws().got_binary(), is_can, &input_guard_);
    }
    drop_message();
    // A slow-consumer abort inside the handler closed the socket under us: the loop ends here,
    // silently, as it would with the read that the abort cancels.
    if (queue_.Aborted()) return end_read_loop();
    do_read();
}

template <class Derived>
void websocket_session<Derived>::on_partial_message() {
    if (!message_started_) {
        message_started_ = true;
        arm(message_timer_, kWsMessageTimeout,
            [serial = message_serial_](auto& s) { s.on_message_deadline(serial); });
    }
    // Pieces are frames, counted below the stream (GatherStream), empty ones too.
    auto refusal = websocket::close_code::too_big;
    if (gather().Frames().Refused()) {
        log_ws_message_in_too_many_pieces(peer_, ip_, gather().Frames().Pieces(),
                                          read_buffer.size());
    } else if (!hold_.GrowTo(read_buffer.size())) {
        log_ws_over_receive_budget(peer_, ip_, read_buffer.size());
        refusal = websocket::close_code::try_again_later;
    } else {
        return do_read();
    }
    drop_message();
    refuse_message(refusal);
    end_read_loop();
}

template <class Derived>
void websocket_session<Derived>::on_message_deadline(std::uint64_t serial) {
    // A deadline of a message that has ended since is stale.
    if (serial != message_serial_ || !message_started_ || read_ended_) return;
    log_ws_message_too_slow(peer_, ip_, read_buffer.size());
    // The read still pending owns read_buffer; it ends the loop when it completes.
    message_refused_ = true;
    refuse_message(websocket::close_code::policy_error);
}

template <class Derived>
void websocket_session<Derived>::drop_message() {
    read_buffer.consume(read_buffer.size());
    // One large message must not keep its buffer for the life of the connection.
    if (read_buffer.capacity() > kWsKeptReadBuffer) read_buffer.shrink_to_fit();
    hold_.Reset();
    if (message_started_) {
        message_started_ = false;
        message_timer_->cancel();
    }
    ++message_serial_;
}

template <class Derived>
void websocket_session<Derived>::end_read_loop() {
    read_ended_ = true;
    open_.store(false);
    drop_message();
    logout();
    // A close handshake still under way finishes the connection when it completes.
    if (!queue_.CloseFrameStarted()) finish();
}

template <class Derived>
void websocket_session<Derived>::refuse_message(websocket::close_code code) {
    queue_.BeginClosing();
    if (queue_.Aborted()) return;
    // Nothing more the peer sends is read or unmasked: the close frame tells it why, and the
    // connection ends once it is written (or the read still pending ends), without waiting for
    // a close reply that a peer which ignores the close would follow with more of the same.
    gather().StopReading();
    // A close frame cannot overtake queued messages or follow another one: tear down instead.
    if (!queue_.CloseFrameMayStart()) return do_abort();
    start_close_frame(code);
    // A close frame the peer does not take in, or a read that never ends, ends the connection
    // without it.
    arm_drain(true);
}

// The socket is done with: it is closed at once, and the connection's slot is given back, even
// while the core still holds the session.
template <class Derived>
void websocket_session<Derived>::finish() {
    cancel_timers();
    error_code ignored;  // the socket may be closed already
    socket().close(ignored);
    slot_.Release();
}

// ---- writing ----

template <class Derived>
void websocket_session<Derived>::enqueue(std::string&& message,
                                         std::optional<WsWriteQueue::NoticeKey> key) {
    // Written by the core inside the read loop's call, a message is pumped at once. From
    // elsewhere one pump is posted for all that arrive before it runs.
    const auto pushed = queue_.Push(std::move(message), key, step_time());
    if (pushed.tear_down) {
        // A slow consumer. Inline when this is the connection's I/O thread: no other handler of
        // the connection can be running then.
        net::dispatch(ws().get_executor(), [s = derived().shared_from_this()] { s->do_abort(); });
    }
    if (pushed.outcome != WsWriteQueue::Outcome::post_pump) return run(pushed.step);
    try {
        net::post(ws().get_executor(), [s = derived().shared_from_this()] {
            s->run(s->queue_.Pumped(step_time()));
        });
    } catch (...) {
        // The message stays queued: the next write posts the pump again.
        queue_.KickLost();
        throw;
    }
}

// Only initiates a write; its completion never runs inline. The frame stays in the queue until
// the write's completion reports back.
template <class Derived>
void websocket_session<Derived>::run(const WsWriteQueue::Step& step) {
    switch (step.what) {
        case WsWriteQueue::Step::Do::nothing:
            return;
        case WsWriteQueue::Step::Do::discard:
            return gather().Discard();
        case WsWriteQueue::Step::Do::hold:
            return arm(hold_timer_, kWsNoticeHold,
                       [](auto& s) { s.run(s.queue_.HoldEnded(step_time())); });
        case WsWriteQueue::Step::Do::write:
            if (step.gather) gather().Gather();
            if (step.last) gather().FlushWithNext();
            ws().text(step.text);
            ws().async_write(net::buffer(step.frame.data(), step.frame.size()),
                             beast::bind_front_handler(&websocket_session::on_write,
                                                       derived().shared_from_this()));
            if (stall_timer_ && queue_.WatchWrite(gather().Taken(), step_time())) watch_write();
            return;
    }
}

template <class Derived>
void websocket_session<Derived>::on_write_watch() {
    const auto look = queue_.LookAtWrite(gather().Taken(), step_time());
    if (look == WsWriteQueue::WriteWatch::idle) return;  // the next write watches again
    if (look == WsWriteQueue::WriteWatch::watch) return watch_write();
    log_ws_slow_consumer(peer_, ip_, queue_.Waiting().bytes);
    queue_.BeginClosing();
    // The pending read ends with the socket, and the loop logs the session out.
    do_abort();
}

template <class Derived>
void websocket_session<Derived>::on_write(error_code ec, std::size_t) {
    const auto step = queue_.OnWritten(!ec, step_time());
    run(step);
    if (ec) {
        // A write that our own abort ended (a slow consumer, a session closed to make room) was
        // logged as that abort.
        if (!queue_.Aborted()) fail(ec, "write", ip_);
        return logout();
    }
    if (step.close) start_close_frame(websocket::close_code::normal);
}

// ---- closing ----

template <class Derived>
void websocket_session<Derived>::close() {
    if (!queue_.BeginClosing()) return;
    // Posted, not dispatched, so that messages this thread wrote before reach the queue first.
    net::post(ws().get_executor(), [s = derived().shared_from_this()] { s->do_close(); });
}

template <class Derived>
void websocket_session<Derived>::do_close() {
    if (!queue_.AskClose()) return;
    if (!ws().is_open()) {
        // A close handshake is under way already (the peer's close frame is being answered):
        // the pending read finishes it and ends the loop, which closes the socket (closed under
        // that read, the socket would fail it as a bad descriptor).
        if (!read_ended_) return;
        error_code ignored;  // the peer may have gone already
        socket().close(ignored);
        return;
    }
    const auto step = queue_.FlushForClose(step_time());
    run(step);
    if (step.close) return start_close_frame(websocket::close_code::normal);
    // The close frame follows the last queued message; a peer that does not take them in
    // time loses the connection without one.
    arm_drain(false);
}

template <class Derived>
void websocket_session<Derived>::start_close_frame(websocket::close_code code) {
    queue_.MarkCloseFrameStarted();
    if (drain_timer_) drain_timer_->cancel();
    ws().async_close(code, beast::bind_front_handler(&websocket_session::on_close,
                                                     derived().shared_from_this()));
}

// The connection is torn down when the drain time ends first: for_reply, the peer's reply to
// our close frame is waited for; else the queued messages that the close frame follows.
template <class Derived>
void websocket_session<Derived>::arm_drain(bool for_reply) {
    drain_timer_.emplace(ws().get_executor());
    arm(drain_timer_, kWsCloseDrainTimeout, [for_reply](auto& s) {
        if (for_reply || !s.queue_.CloseFrameStarted()) s.do_abort();
    });
}

template <class Derived>
void websocket_session<Derived>::on_close(error_code ec) {
    finish();
    if (!ec || ec == websocket::error::closed || ec == net::error::operation_aborted) return;
    fail(ec, "close", ip_);
}

template <class Derived>
void websocket_session<Derived>::do_abort() {
    queue_.Abort();
    open_.store(false);
    cancel_timers();
    // Errors are ignored: the socket may already be shut or closed.
    error_code ignored;
    socket().cancel(ignored);
    socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    slot_.Release();
}

}  // namespace
}  // namespace Http
