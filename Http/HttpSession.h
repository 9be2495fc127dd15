#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Http/ArrivingBody.h"
#include "Http/ConnectionDeadline.h"
#include "Http/ConnectionLimiter.h"
#include "Http/ReceiveBudget.h"
#include "Http/Router.h"
#include "Http/Timeouts.h"
#include "Http/TlsHandshakes.h"

namespace Processor {
class IProcessor;
}

namespace Http {

// One HTTP/1.1 connection after detection: reads one request at a time (every stage under a
// deadline), routes it, and writes the replies in request order through a queue that lets a
// client pipeline up to 8 requests. A request whose framing cannot be trusted, or that is over
// a limit, gets a refusal and ends the connection; a body draws on the process's receive budget
// as its bytes arrive (an announced length alone takes nothing). Plain and TLS sessions share this template; all handlers of one connection
// run on its I/O context's one thread. The session holds the connection's slot under the
// connection limits and hands it on at an upgrade.
template <class Derived>
class http_session {
public:
    // The reply queue: replies leave in order, one write at a time.
    class queue : public reply_sink {
    public:
        explicit queue(http_session& self) : self_(self) { items_.reserve(kQueueLimit); }
        void operator()(string_response&& res) override { push(std::move(res)); }
        void operator()(file_response&& res) override { push(std::move(res)); }
        bool is_full() const { return items_.size() >= kQueueLimit; }
        bool empty() const { return items_.empty(); }
        // Removes the written reply; true when the queue was full before.
        bool on_write();

    private:
        struct work {
            virtual ~work() = default;
            virtual void operator()() = 0;
        };
        template <class Body>
        void push(http::response<Body>&& res);

        http_session& self_;
        std::vector<std::unique_ptr<work>> items_;
    };

    http_session(const boost::asio::any_io_executor& ex, Processor::IProcessor& core,
                 boost::beast::flat_buffer buffer, ConnectionLimiter::Slot slot,
                 std::shared_ptr<ReceiveBudget> budget);

    void do_read();
    // A deadline of the connection passed: the socket closes, and the pending read or write
    // ends with the deadline's error.
    void on_deadline();
    std::string client_ip();
    std::string client_port();

protected:
    // Maps the error of an operation that a passed deadline ended to beast's timeout error.
    void read_error(boost::system::error_code& ec) const {
        if (ec && deadline_.read_expired()) ec = boost::beast::error::timeout;
    }
    void write_error(boost::system::error_code& ec) const {
        if (ec && deadline_.write_expired()) ec = boost::beast::error::timeout;
    }

    // Every stage's deadline (keep-alive and header, body, write, TLS handshake and shutdown,
    // linger) on one timer.
    connection_deadline deadline_;
    boost::beast::flat_buffer buffer_;
    ConnectionLimiter::Slot slot_;
    std::shared_ptr<ReceiveBudget> budget_;

private:
    Derived& derived() { return static_cast<Derived&>(*this); }
    void on_header(boost::system::error_code ec, std::size_t bytes);
    void read_body();
    void on_body(boost::system::error_code ec, std::size_t bytes);
    void on_read(boost::system::error_code ec, std::size_t bytes);
    void refuse(unsigned status);
    void refuse_busy();
    void on_write(bool close, boost::system::error_code ec, std::size_t bytes);
    void learn_peer();
    // Tells the connection limiter that the connection waits for a request header; false when
    // the connection was closed to make room (nothing more is to be started on it).
    bool await_header();
    void route(request&& req);
    // Answers a request whose body is not to be read (body_wanted) from its head alone.
    void answer_head(request&& head);
    bool try_upgrade();
    template <class Body>
    void start_write(http::response<Body>& res);

    Processor::IProcessor& core_;
    queue queue_;
    std::optional<http::request_parser<arriving_string_body>> parser_;
    ReceiveBudget::Hold hold_;                // the current request's body
    std::optional<request> pending_upgrade_;  // an upgrade that waits for queued replies
    bool stop_reading_ = false;               // after a reply that ends the connection
    // The wait for the next request started while replies were still leaving: its deadline
    // starts once they have left (until then the write deadline governs the connection).
    bool header_wait_deferred_ = false;
    bool first_header_ = true;  // no request header was awaited yet on this session
    // The body under way is large: its read buffer grows to a full read once its first bytes
    // have come (a body that stalls early keeps no large buffer).
    bool widen_read_buffer_ = false;
    std::size_t body_seen_ = 0;  // body bytes of the request under way counted as progress
    std::string head_;                        // the status line and fields being written
    // The peer's address, asked of the socket once: it does not change while the session lives.
    std::string peer_ip_;
    std::string peer_port_;
    bool peer_known_ = false;
};

class plain_http_session : public http_session<plain_http_session>,
                           public std::enable_shared_from_this<plain_http_session> {
public:
    plain_http_session(boost::beast::tcp_stream&& stream, boost::beast::flat_buffer&& buffer,
                       Processor::IProcessor& core, ConnectionLimiter::Slot slot,
                       std::shared_ptr<ReceiveBudget> budget);
    void run();
    boost::beast::tcp_stream& stream() { return stream_; }
    void do_eof();
    bool upgrade(request& req, Processor::IProcessor& core);

private:
    void drain();

    boost::beast::tcp_stream stream_;
};

class ssl_http_session : public http_session<ssl_http_session>,
                         public std::enable_shared_from_this<ssl_http_session> {
public:
    ssl_http_session(boost::beast::tcp_stream&& stream, boost::asio::ssl::context& ctx,
                     boost::beast::flat_buffer&& buffer, Processor::IProcessor& core,
                     ConnectionLimiter::Slot slot, std::shared_ptr<ReceiveBudget> budget,
                     TlsHandshakes::Turn turn);
    void run();
    boost::beast::ssl_stream<boost::beast::tcp_stream>& stream() { return stream_; }
    void do_eof();
    bool upgrade(request& req, Processor::IProcessor& core);

private:
    void on_handshake(boost::system::error_code ec, std::size_t used);
    void on_shutdown(boost::system::error_code ec);
    // Chosen to make room among the handshakes in progress (on the connection's thread).
    void on_gave_way();
    // Shortens the handshake's deadline once the server's flight has gone out (an OpenSSL
    // state callback, which runs inside the handshake's steps on the connection's thread).
    void watch_server_flight(bool on);
    static void on_tls_state(const SSL* ssl, int where, int ret);

    boost::beast::ssl_stream<boost::beast::tcp_stream> stream_;
    TlsHandshakes::Turn turn_;  // the handshake's place, until it ends
    bool flight_sent_ = false;  // the server's handshake flight has gone out
};

}  // namespace Http
