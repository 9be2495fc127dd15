#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace Processor {
class IProcessor;
}

namespace Http {

class ConnectionLimiter;
class ReceiveBudget;

// Owns the listening socket of the single port and runs the accept loop on its I/O context;
// every accepted connection goes to the protocol detector on the executor of the context it is
// dealt to (no strand: each context has one thread), with its slot under the connection limits.
// A connection over a limit is closed at once.
// Further accept loops on the same socket may run on other I/O contexts, one per context, so
// that whichever thread is free accepts; the accepted connections are dealt out to the
// contexts in turn and stay on theirs. Lives only through its pending accept or retry wait.
class listener : public std::enable_shared_from_this<listener> {
public:
    // Opens, binds and listens; failures are logged and leave is_listening() false. Accepted
    // connections are counted by limiter; their bodies and messages draw on budget.
    listener(boost::asio::io_context& ioc, boost::asio::ssl::context& ctx,
             const boost::asio::ip::tcp::endpoint& endpoint, Processor::IProcessor& core,
             std::shared_ptr<ConnectionLimiter> limiter, std::shared_ptr<ReceiveBudget> budget);
    // Another accept loop on first's listening socket (a descriptor of its own for it), on ioc,
    // with first's TLS context, core, limits, budget and contexts to deal out to; not listening
    // when first is not or the descriptor cannot be had.
    listener(boost::asio::io_context& ioc, const listener& first);
    // The contexts (they outlive the listener) that accepted connections are dealt out to in
    // turn, shared with the loops made from this one afterwards; without it, a loop keeps its
    // connections on its own context. Call before do_accept.
    void deal_out_to(std::vector<boost::asio::io_context*> contexts);

    bool is_listening() const { return listening_; }
    // The bound port (useful when the configured port was 0).
    unsigned short port() const;
    // Starts the accept loop; does nothing when the socket is not listening.
    void do_accept();

private:
    void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
    void on_accept_retry(boost::system::error_code ec);
    void retry_after(std::chrono::milliseconds delay);
    void admit(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& ioc_;
    // The dealing shared by every loop of the socket: the contexts and whose turn is next.
    struct Dealer {
        std::vector<boost::asio::io_context*> contexts;
        std::atomic<std::size_t> next{0};
    };
    std::shared_ptr<Dealer> dealer_;
    boost::asio::ssl::context& ctx_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_timer_;
    Processor::IProcessor& core_;
    std::shared_ptr<ConnectionLimiter> limiter_;
    std::shared_ptr<ReceiveBudget> budget_;
    bool listening_ = false;
    std::chrono::milliseconds backoff_{0};  // for errors other than running out of descriptors
};

}  // namespace Http
