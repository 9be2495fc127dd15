#pragma once

// WebSocket sessions, plain and TLS: the opening handshake, the read loop that hands every
// message to the dispatcher (a message draws on the receive budget as it arrives and must end
// within its deadline), and the bounded write queue with its slow-consumer abort. Messages queued
// while a write is under way leave in batches: each is framed on its own, and a batch reaches
// the socket in one write (GatherStream).
//
// The template, for the two files that instantiate it (PlainWsSession.cpp, SslWsSession.cpp),
// so that each stream type compiles in a unit of its own. Its names stay in an unnamed namespace:
// each of the two units has its own copy, and nothing else includes this header.
#include "Http/WsSession.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cassert>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "Http/GatherStream.h"
#include "Http/HttpHelpers.h"
#include "Http/NetErrors.h"
#include "Http/ReceiveBudget.h"
#include "Http/Router.h"
#include "Http/Timeouts.h"
#include "Http/WebSocketUpgrade.h"
#include "Http/WsDispatch.h"
#include "common/Logger.h"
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
        enqueue(std::move(message), notice_key{kind, subject});
    }
    void close() override;
    // As at the upgrade while the socket is open, empty once it has closed (the core keeps the
    // peer of a logged-on session itself). Any thread: the socket is touched on its I/O thread only.
    std::string client_ip() override { return open_.load() ? ip_ : std::string(); }
    std::string client_port() override { return open_.load() ? port_ : std::string(); }
    void logged_on() override;

    void do_accept(request req);

private:
    // What a notice is the latest of (write_latest).
    struct notice_key {
        std::uint32_t kind = 0;
        std::int64_t subject = 0;
        bool operator==(const notice_key&) const = default;
    };
    struct notice_key_hash {
        std::size_t operator()(const notice_key& k) const noexcept {
            return std::hash<std::int64_t>{}(k.subject) ^ (std::size_t{k.kind} << 1);
        }
    };
    struct entry {
        std::string data;
        std::uint64_t seq = 0;          // ascending along the queue
        std::optional<notice_key> key;  // set for a notice of write_latest
        bool live = true;               // false: dropped for a later notice, skipped unwritten
    };
    // Outgoing messages, oldest first; while `writing`, the front one is being written. Every
    // thread appends here in call order, and only the I/O thread starts writes (the pump).
    struct queue {
        std::deque<entry> items;             // guarded by queue_mutex
        std::uint64_t next_seq = 0;          // guarded by queue_mutex
        std::uint64_t pending_messages = 0;  // live entries; guarded by queue_mutex
        std::uint64_t pending_bytes = 0;     // guarded by queue_mutex
        std::uint64_t plain_waiting = 0;  // live entries not notices nor started; guarded likewise
        std::uint64_t dropped = 0;        // entries that are not live; guarded by queue_mutex
        // The seq of the waiting notice of each kind and subject; guarded by queue_mutex.
        std::unordered_map<notice_key, std::uint64_t, notice_key_hash> latest;
        bool writing = false;      // guarded by queue_mutex
        // Entries of the batch being written that follow the one in flight (they are the next
        // live ones; started, they can no longer be replaced); guarded by queue_mutex.
        std::size_t batch_left = 0;
        // Bytes of the batch's messages already framed but not yet handed to the socket: they
        // stay in pending_bytes until the batch's write ends; guarded by queue_mutex.
        std::uint64_t unsent_bytes = 0;
        bool kick_posted = false;  // a pump is posted to the I/O thread; guarded by queue_mutex
        bool holding = false;      // notices wait for the hold timer; guarded by queue_mutex
        bool flush = false;  // notices go out without waiting until the queue is empty; guarded
        // Since when pending_bytes has stayed over kWsSlowConsumerBytes; none while under it.
        std::optional<std::chrono::steady_clock::time_point> over_since;  // guarded by queue_mutex
        std::mutex queue_mutex;
    };

    Derived& derived() { return static_cast<Derived&>(*this); }
    auto& ws() { return derived().ws(); }
    net::ip::tcp::socket& socket() { return beast::get_lowest_layer(ws()).socket(); }
    auto& gather() { return ws().next_layer(); }
    std::shared_ptr<IWSSession> self() { return derived().shared_from_this(); }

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
    void enqueue(std::string&& message, std::optional<notice_key> key);
    // The rest of the writing runs under queue_mutex.
    void drop_notice_locked(const notice_key& key);
    void compact_locked();
    // On the I/O thread: starts the next write unless one is under way or only notices wait for
    // their hold; after an abort or the close frame it drops what is queued.
    void pump_locked();
    void start_batch_locked();
    void mark_started_locked(entry& e);
    void write_front_locked();
    void clear_locked();
    void on_kick();
    void on_hold_end();
    void on_write(error_code ec, std::size_t bytes);
    void do_close();
    void start_close_frame();
    void on_close(error_code ec);
    void do_abort();
    void logout();

    Processor::IProcessor* processor;
    queue queue_;
    beast::flat_buffer read_buffer;
    std::atomic<bool> closing{false};
    bool is_can = false;
    std::string bearer_token;
    // Set once at the upgrade, before the core sees the session; read-only afterwards.
    std::string ip_;
    std::string port_;
    std::atomic<bool> open_{true};  // false once the read loop ended or the socket was torn down
    // The thread running the read loop's call into the core, while it runs (the I/O thread): its
    // writes join the queue at once instead of through a post.
    std::atomic<std::thread::id> dispatching_{};
    // The rest is touched only on the I/O thread, which alone runs the connection's context.
    std::string peer_;  // "ip:port" as at the upgrade, for log lines after the socket closed
    std::optional<request> upgrade_request_;        // kept until the handshake completes
    bool aborted_ = false;                          // the socket was torn down for a slow consumer
    bool close_requested_ = false;                  // close() reached the I/O thread
    bool close_started_ = false;                    // the close frame is on its way
    std::optional<net::steady_timer> drain_timer_;  // queued messages at a close; the close reply
    ConnectionLimiter::Slot slot_;                  // released when the socket closes
    ReceiveBudget::Hold hold_;                      // the partly received message
    std::optional<net::steady_timer> message_timer_;
    std::optional<net::steady_timer> hold_timer_;  // the wait of queued notices
    bool hold_armed_ = false;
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
    Common::GetLogger(Common::kSystemLogger)
        ->info("WS accept start: {} target={} ua={}", peer_, log_preview(loggable_target(target)),
               ua.empty() ? std::string("-") : log_preview(std::string_view(ua.data(), ua.size())));

    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = kWsHandshakeTimeout;
    timeouts.idle_timeout = kWsIdleTimeout;
    timeouts.keep_alive_pings = true;
    ws().set_option(timeouts);
    ws().read_message_max(kWsReadLimit);
    message_timer_.emplace(ws().get_executor());
    hold_timer_.emplace(ws().get_executor());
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
        if (aborted_) return;
        Common::GetLogger(Common::kErrorLogger)
            ->error("WS accept failed: {} error={}", peer_, ec.message());
        return fail(ec, "accept");
    }
    Common::GetLogger(Common::kSystemLogger)->info("WS accept ok: {}", peer_);
    if (!logged_on_.load()) {
        logon_timer_.emplace(ws().get_executor());
        logon_timer_->expires_after(slot_.logonTimeout());
        logon_timer_->async_wait([s = derived().shared_from_this()](error_code ec) {
            if (!ec) s->on_logon_deadline();
        });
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
    if (logged_on_.load() || read_ended_ || aborted_ || closing.load()) return;
    if (refusal_log_allowed()) {
        Common::GetLogger(Common::kErrorLogger)
            ->warn("WS session closed: {} not logged on within {} s", peer_,
                   slot_.logonTimeout().count());
    }
    slot_.HeaderArrived();
    // The read still pending ends the loop when it completes.
    message_refused_ = true;
    refuse_message(websocket::close_code::policy_error);
}

template <class Derived>
void websocket_session<Derived>::give_way() {
    // Chosen to make room, but logged on in the meantime: it stays (the newcomer was admitted
    // over the limit by the margin all the same).
    if (logged_on_.load() || aborted_ || read_ended_) return;
    if (refusal_log_allowed()) {
        Common::GetLogger(Common::kErrorLogger)
            ->warn("WS session closed: {} not logged on, closed to make room", peer_);
    }
    closing.store(true);
    if (logon_timer_) logon_timer_->cancel();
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
        log_ws_read_end(ec, peer_, ip_);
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
        // Cleared however the call ends: a write from this thread outside it must be posted.
        struct dispatch_mark {
            std::atomic<std::thread::id>& id;
            explicit dispatch_mark(std::atomic<std::thread::id>& i) : id(i) {
                id.store(std::this_thread::get_id(), std::memory_order_relaxed);
            }
            ~dispatch_mark() { id.store(std::thread::id(), std::memory_order_relaxed); }
        } mark(dispatching_);
        dispatch_ws_message(*processor, self(), message, ws().got_binary(), is_can, &input_guard_);
    }
    drop_message();
    // A slow-consumer abort inside the handler closed the socket under us: the loop ends here,
    // silently, as it would with the read that the abort cancels.
    if (aborted_) return end_read_loop();
    do_read();
}

template <class Derived>
void websocket_session<Derived>::on_partial_message() {
    if (!message_started_) {
        message_started_ = true;
        message_timer_->expires_after(kWsMessageTimeout);
        message_timer_->async_wait(
            [s = derived().shared_from_this(), serial = message_serial_](error_code ec) {
                if (!ec) s->on_message_deadline(serial);
            });
    }
    if (!hold_.GrowTo(read_buffer.size())) {
        if (refusal_log_allowed()) {
            Common::GetLogger(Common::kErrorLogger)
                ->warn("WS message refused: {} receive budget exhausted ({} bytes received)", peer_,
                       read_buffer.size());
        }
        drop_message();
        refuse_message(websocket::close_code::try_again_later);
        return end_read_loop();
    }
    do_read();
}

template <class Derived>
void websocket_session<Derived>::on_message_deadline(std::uint64_t serial) {
    // A deadline of a message that has ended since is stale.
    if (serial != message_serial_ || !message_started_ || read_ended_) return;
    if (refusal_log_allowed()) {
        Common::GetLogger(Common::kErrorLogger)
            ->warn("WS message too slow: {} ({} bytes within {} s)", peer_, read_buffer.size(),
                   std::chrono::duration_cast<std::chrono::seconds>(kWsMessageTimeout).count());
    }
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
    if (!close_started_) finish();
}

template <class Derived>
void websocket_session<Derived>::refuse_message(websocket::close_code code) {
    closing.store(true);
    if (aborted_) return;
    bool idle;
    {
        std::lock_guard lock(queue_.queue_mutex);
        idle = queue_.items.empty();
    }
    // A close frame cannot overtake queued messages or follow another one: tear down instead.
    if (close_started_ || !idle) return do_abort();
    close_started_ = true;
    ws().async_close(code, beast::bind_front_handler(&websocket_session::on_close,
                                                     derived().shared_from_this()));
    // The peer's close reply is waited for only briefly: one that keeps sending instead loses
    // the connection without it.
    drain_timer_.emplace(ws().get_executor());
    drain_timer_->expires_after(kWsCloseDrainTimeout);
    drain_timer_->async_wait([s = derived().shared_from_this()](error_code ec) {
        if (!ec) s->do_abort();
    });
}

// The socket is done with: it is closed at once, and the connection's slot is given back, even
// while the core still holds the session.
template <class Derived>
void websocket_session<Derived>::finish() {
    if (drain_timer_) drain_timer_->cancel();
    if (message_timer_) message_timer_->cancel();
    if (logon_timer_) logon_timer_->cancel();
    if (hold_timer_) hold_timer_->cancel();
    error_code ignored;  // the socket may be closed already
    socket().close(ignored);
    slot_.Release();
}

template <class Derived>
void websocket_session<Derived>::logout() {
    logout_ws_session(*processor, self(), peer_);
}

// ---- writing ----

template <class Derived>
void websocket_session<Derived>::enqueue(std::string&& message, std::optional<notice_key> key) {
    if (closing.load()) return;
    const std::size_t size = message.size();
    // Written by the core inside the read loop's call, a message is on the I/O thread already:
    // the pump runs here. From elsewhere one pump is posted for all that arrive before it runs.
    const bool on_io_thread =
        dispatching_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    bool refused;
    bool post = false;
    {
        std::lock_guard lock(queue_.queue_mutex);
        // The notice this one replaces no longer counts toward the limits.
        if (key) drop_notice_locked(*key);
        const auto now = std::chrono::steady_clock::now();
        refused = size > kWsMaxPendingBytes || queue_.pending_messages >= kWsMaxPendingMessages ||
                  kWsMaxPendingBytes - size < queue_.pending_bytes ||
                  (queue_.over_since && now - *queue_.over_since >= kWsSlowConsumerTime);
        if (!refused) {
            ++queue_.pending_messages;
            queue_.pending_bytes += size;
            if (queue_.pending_bytes > kWsSlowConsumerBytes && !queue_.over_since) {
                queue_.over_since = now;
            }
            const std::uint64_t seq = queue_.next_seq++;
            if (key) {
                queue_.latest[*key] = seq;
            } else {
                ++queue_.plain_waiting;
            }
            queue_.items.push_back(entry{std::move(message), seq, key, true});
            compact_locked();
            if (on_io_thread) {
                pump_locked();
            } else if (!queue_.kick_posted && !queue_.writing && !(key && queue_.holding)) {
                // A write under way pumps when it ends, and so does the end of a hold.
                queue_.kick_posted = true;
                post = true;
            }
        }
    }
    if (refused) {
        Common::GetLogger(Common::kErrorLogger)
            ->warn(
                "WS slow consumer disconnected (limits: {} messages / {} bytes, or over {} "
                "bytes for {} s; rejected message: {} bytes)",
                kWsMaxPendingMessages, kWsMaxPendingBytes, kWsSlowConsumerBytes,
                std::chrono::seconds(kWsSlowConsumerTime).count(), size);
        if (!closing.exchange(true)) {
            // Inline when this is the connection's I/O thread: no other handler of the
            // connection can be running then.
            net::dispatch(ws().get_executor(),
                          [s = derived().shared_from_this()] { s->do_abort(); });
        }
        return;
    }
    if (!post) return;
    try {
        net::post(ws().get_executor(), [s = derived().shared_from_this()] { s->on_kick(); });
    } catch (...) {
        // The message stays queued: the next write posts the pump again.
        std::lock_guard lock(queue_.queue_mutex);
        queue_.kick_posted = false;
        throw;
    }
}

template <class Derived>
void websocket_session<Derived>::drop_notice_locked(const notice_key& key) {
    const auto it = queue_.latest.find(key);
    if (it == queue_.latest.end()) return;
    const std::uint64_t seq = it->second;
    queue_.latest.erase(it);
    // A notice is in `latest` only until its write starts: the one found is waiting.
    const auto pos = std::lower_bound(queue_.items.begin(), queue_.items.end(), seq,
                                      [](const entry& e, std::uint64_t s) { return e.seq < s; });
    assert(pos != queue_.items.end() && pos->seq == seq && pos->live);
    if (pos == queue_.items.end() || pos->seq != seq || !pos->live) return;
    --queue_.pending_messages;
    queue_.pending_bytes -= pos->data.size();
    if (queue_.pending_bytes <= kWsSlowConsumerBytes) queue_.over_since.reset();
    std::string().swap(pos->data);
    pos->live = false;
    ++queue_.dropped;
}

// Dropped notices are skipped when they reach the front; a flood of them is cleared out at once,
// so that the queue holds at most about twice its live entries.
template <class Derived>
void websocket_session<Derived>::compact_locked() {
    if (queue_.dropped < kWsQueueCompactAt || queue_.dropped * 2 < queue_.items.size()) return;
    const auto first = queue_.items.begin() + (queue_.writing ? 1 : 0);
    queue_.items.erase(
        std::remove_if(first, queue_.items.end(), [](const entry& e) { return !e.live; }),
        queue_.items.end());
    queue_.dropped = 0;
}

template <class Derived>
void websocket_session<Derived>::pump_locked() {
    if (queue_.writing) return;
    // Messages accepted before an orderly close still go out; after an abort, or once the
    // close frame has left, nothing can.
    if (aborted_ || close_started_) return clear_locked();
    while (!queue_.items.empty() && !queue_.items.front().live) {
        queue_.items.pop_front();
        --queue_.dropped;
    }
    if (queue_.items.empty()) {
        queue_.flush = false;
        return;
    }
    if (queue_.plain_waiting == 0 && !queue_.flush) {
        // Only notices wait: they leave together at the end of their hold.
        if (!hold_armed_) {
            hold_armed_ = true;
            queue_.holding = true;
            hold_timer_->expires_after(kWsNoticeHold);
            hold_timer_->async_wait([s = derived().shared_from_this()](error_code ec) {
                if (!ec) s->on_hold_end();
            });
        }
        return;
    }
    start_batch_locked();
}

// The batch is the live entries from the front, up to the batch limits, and without the notices
// that would wait for their hold once no other message is left before them.
template <class Derived>
void websocket_session<Derived>::start_batch_locked() {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    for (entry& e : queue_.items) {
        if (!e.live) continue;
        if (count > 0 &&
            (count == kWsWriteBatchMessages || bytes + e.data.size() > kWsWriteBatchBytes)) {
            break;
        }
        if (queue_.plain_waiting == 0 && !queue_.flush) break;
        mark_started_locked(e);
        ++count;
        bytes += e.data.size();
    }
    assert(count > 0);
    queue_.writing = true;
    queue_.batch_left = count - 1;
    if (count > 1) gather().Gather();
    write_front_locked();
}

template <class Derived>
void websocket_session<Derived>::mark_started_locked(entry& e) {
    if (e.key) {
        // Being written, it can no longer be replaced: a later notice follows it.
        if (const auto it = queue_.latest.find(*e.key);
            it != queue_.latest.end() && it->second == e.seq) {
            queue_.latest.erase(it);
        }
    } else {
        --queue_.plain_waiting;
    }
}

// Only initiates the write; its completion never runs inline.
template <class Derived>
void websocket_session<Derived>::write_front_locked() {
    // Dropped notices between the batch's entries are passed over.
    while (!queue_.items.front().live) {
        queue_.items.pop_front();
        --queue_.dropped;
    }
    // The last of a batch carries the batch to the socket.
    if (queue_.batch_left == 0) gather().FlushWithNext();
    const std::string& message = queue_.items.front().data;
    ws().text(!message.empty() && message.front() == '{');
    ws().async_write(net::buffer(message), beast::bind_front_handler(&websocket_session::on_write,
                                                                     derived().shared_from_this()));
}

template <class Derived>
void websocket_session<Derived>::clear_locked() {
    queue_.items.clear();
    queue_.latest.clear();
    queue_.pending_messages = 0;
    queue_.pending_bytes = 0;
    queue_.plain_waiting = 0;
    queue_.dropped = 0;
    queue_.writing = false;
    queue_.batch_left = 0;
    queue_.unsent_bytes = 0;
    queue_.over_since.reset();
    gather().Discard();
}

template <class Derived>
void websocket_session<Derived>::on_kick() {
    std::lock_guard lock(queue_.queue_mutex);
    queue_.kick_posted = false;
    pump_locked();
}

template <class Derived>
void websocket_session<Derived>::on_hold_end() {
    hold_armed_ = false;
    std::lock_guard lock(queue_.queue_mutex);
    queue_.holding = false;
    queue_.flush = true;
    pump_locked();
}

template <class Derived>
void websocket_session<Derived>::on_write(error_code ec, std::size_t) {
    if (ec) {
        {
            std::lock_guard lock(queue_.queue_mutex);
            clear_locked();
        }
        fail(ec, "write");
        return logout();
    }
    bool drained;
    {
        std::lock_guard lock(queue_.queue_mutex);
        --queue_.pending_messages;
        const std::uint64_t size = queue_.items.front().data.size();
        queue_.items.pop_front();
        if (queue_.batch_left > 0) {
            // Framed into the batch: not yet taken by the socket.
            queue_.unsent_bytes += size;
            if (aborted_) return clear_locked();
            --queue_.batch_left;
            return write_front_locked();
        }
        queue_.pending_bytes -= size + queue_.unsent_bytes;
        queue_.unsent_bytes = 0;
        queue_.writing = false;
        if (queue_.pending_bytes <= kWsSlowConsumerBytes) queue_.over_since.reset();
        pump_locked();
        drained = queue_.items.empty();
    }
    if (drained && close_requested_ && !close_started_) start_close_frame();
}

// ---- closing ----

template <class Derived>
void websocket_session<Derived>::close() {
    if (closing.exchange(true)) return;
    // Posted, not dispatched, so that messages this thread wrote before reach the queue first.
    net::post(ws().get_executor(), [s = derived().shared_from_this()] { s->do_close(); });
}

template <class Derived>
void websocket_session<Derived>::do_close() {
    close_requested_ = true;
    if (aborted_) return;
    if (!ws().is_open()) {
        error_code ignored;  // the peer may have gone already
        socket().close(ignored);
        return;
    }
    bool empty;
    {
        // Notices waiting for their hold leave now, before the close frame.
        std::lock_guard lock(queue_.queue_mutex);
        queue_.flush = true;
        pump_locked();
        empty = queue_.items.empty();
    }
    if (empty) return start_close_frame();
    // The close frame follows the last queued message; a peer that does not take them in
    // time loses the connection without one.
    drain_timer_.emplace(ws().get_executor());
    drain_timer_->expires_after(kWsCloseDrainTimeout);
    drain_timer_->async_wait([s = derived().shared_from_this()](error_code ec) {
        if (!ec && !s->close_started_) s->do_abort();
    });
}

template <class Derived>
void websocket_session<Derived>::start_close_frame() {
    close_started_ = true;
    if (drain_timer_) drain_timer_->cancel();
    ws().async_close(
        websocket::close_code::normal,
        beast::bind_front_handler(&websocket_session::on_close, derived().shared_from_this()));
}

template <class Derived>
void websocket_session<Derived>::on_close(error_code ec) {
    finish();
    if (!ec || ec == websocket::error::closed || ec == net::error::operation_aborted) return;
    fail(ec, "close");
}

template <class Derived>
void websocket_session<Derived>::do_abort() {
    aborted_ = true;
    open_.store(false);
    if (drain_timer_) drain_timer_->cancel();
    if (logon_timer_) logon_timer_->cancel();
    if (hold_timer_) hold_timer_->cancel();
    // Errors are ignored: the socket may already be shut or closed.
    error_code ignored;
    socket().cancel(ignored);
    socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    slot_.Release();
}

}  // namespace
}  // namespace Http
