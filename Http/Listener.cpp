#include "Http/Listener.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/beast/core/bind_handler.hpp>

#include "Http/ConnectionLimiter.h"
#include "Http/DetectSession.h"
#include "Http/NetErrors.h"
#include "Http/ReceiveBudget.h"
#include "common/Logger.h"

namespace Http {

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr int kBacklog = 4096;
constexpr auto kNoDescriptorPause = 1000ms;
constexpr auto kFirstBackoff = 10ms;
constexpr auto kLongestBackoff = 1000ms;

// Errors that concern only the one connection being accepted: accept the next at once.
bool is_per_connection_error(const boost::system::error_code& ec) {
    return ec == net::error::connection_aborted || ec.value() == EPROTO || ec.value() == EPERM ||
           ec.value() == ECONNRESET;
}

}  // namespace

listener::listener(net::io_context& ioc, net::ssl::context& ctx,
                   const net::ip::tcp::endpoint& endpoint, Processor::IProcessor& core,
                   std::shared_ptr<ConnectionLimiter> limiter,
                   std::shared_ptr<ReceiveBudget> budget)
    : ioc_(ioc),
      ctx_(ctx),
      acceptor_(ioc),
      retry_timer_(acceptor_.get_executor()),
      core_(core),
      limiter_(std::move(limiter)),
      budget_(std::move(budget)) {
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) {
        fail(ec, "open");
        return;
    }
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) {
        fail(ec, "set_option");
        return;
    }
    acceptor_.bind(endpoint, ec);
    if (ec) {
        fail(ec, "bind");
        return;
    }
    acceptor_.listen(kBacklog, ec);
    if (ec) {
        fail(ec, "listen");
        return;
    }
    listening_ = true;
}

listener::listener(net::io_context& ioc, const listener& first)
    : ioc_(ioc),
      dealer_(first.dealer_),
      ctx_(first.ctx_),
      acceptor_(ioc),
      retry_timer_(acceptor_.get_executor()),
      core_(first.core_),
      limiter_(first.limiter_),
      budget_(first.budget_) {
    if (!first.listening_) return;
    // Each context's loop waits on the socket through its own descriptor: whichever thread is
    // free takes the next connection, and it never crosses to another context.
    const int fd = ::fcntl(const_cast<net::ip::tcp::acceptor&>(first.acceptor_).native_handle(),
                           F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        fail(boost::system::error_code(errno, boost::system::system_category()), "dup");
        return;
    }
    boost::system::error_code ec;
    const auto local = first.acceptor_.local_endpoint(ec);
    if (!ec) acceptor_.assign(local.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        fail(ec, "assign");
        return;
    }
    listening_ = true;
}

unsigned short listener::port() const {
    boost::system::error_code ec;
    const auto ep = acceptor_.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void listener::deal_out_to(std::vector<net::io_context*> contexts) {
    if (contexts.empty()) return;
    dealer_ = std::make_shared<Dealer>();
    dealer_->contexts = std::move(contexts);
}

void listener::do_accept() {
    if (!listening_) return;
    // Dealt in turn, so that no context gathers more connections than another by the luck of
    // which thread woke first.
    net::io_context& target =
        dealer_ ? *dealer_->contexts[dealer_->next.fetch_add(1, std::memory_order_relaxed) %
                                     dealer_->contexts.size()]
                : ioc_;
    // No strand: a context has one thread, which runs all of a connection's handlers in turn.
    acceptor_.async_accept(target.get_executor(),
                           boost::beast::bind_front_handler(&listener::on_accept,
                                                            shared_from_this()));
}

void listener::on_accept(boost::system::error_code ec, net::ip::tcp::socket socket) {
    if (ec) {
        fail(ec, "accept");
        if (ec.value() == ENFILE || ec.value() == EMFILE) return retry_after(kNoDescriptorPause);
        if (ec == net::error::operation_aborted) return;  // the acceptor is going away
        if (is_per_connection_error(ec)) return do_accept();
        // Anything else would fail again at once: back off instead of spinning.
        backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kLongestBackoff);
        return retry_after(backoff_);
    }
    backoff_ = 0ms;
    admit(std::move(socket));
    do_accept();
}

void listener::admit(net::ip::tcp::socket socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;  // the peer is gone already; the socket closes here
    ConnectionLimiter::Slot slot;
    const auto admission = limiter_->TryAcquire(peer.address(), slot);
    if (admission == ConnectionLimiter::Admission::kAdmitted) {
        std::make_shared<detect_session>(std::move(socket), ctx_, core_, std::move(slot), budget_)
            ->run();
        return;
    }
    socket.close(ec);  // an error here leaves nothing to do: the descriptor is released anyway
    if (!refusal_log_allowed(peer.address().to_string(ec))) return;
    const auto limits = limiter_->limits();
    if (admission == ConnectionLimiter::Admission::kAddressFull) {
        Common::GetLogger(Common::kErrorLogger)
            ->warn("Connection refused: {} has {} connections open (the limit per address)",
                   peer.address().to_string(), limits.perAddress);
    } else {
        Common::GetLogger(Common::kErrorLogger)
            ->warn("Connection refused: {} connections open (the limit), {} of them from {}",
                   limits.total, limiter_->OpenFrom(peer.address()), peer.address().to_string());
    }
}

void listener::retry_after(std::chrono::milliseconds delay) {
    retry_timer_.expires_after(delay);
    retry_timer_.async_wait(
        boost::beast::bind_front_handler(&listener::on_accept_retry, shared_from_this()));
}

void listener::on_accept_retry(boost::system::error_code ec) {
    if (!ec) do_accept();
}

}  // namespace Http
