// Accept loops of one listening socket on several I/O contexts, one per context: any context's
// loop takes connections from the socket; without dealing, the context that took a connection
// serves it, and with dealing the connections go to the contexts in turn.
#include "Http/Listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Http/ConnectionLimiter.h"
#include "Http/ReceiveBudget.h"
#include "support/FakeProcessor.h"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

constexpr int kContexts = 3;
constexpr auto kAnswerWait = 5s;
// How long a connection whose context does not run is watched for an answer it must not get.
constexpr auto kSilence = 300ms;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Connects to the port and sends one request; the descriptor, or -1.
int Request(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the first bytes of an HTTP answer arrive within `wait`.
bool Answered(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    char buf[16] = {};
    return recv(fd, buf, sizeof buf, MSG_PEEK) >= 5 && std::string(buf, 5) == "HTTP/";
}

TEST(ListenerContexts, EveryContextAcceptsOnTheOneSocketAndServesWhatItAccepted) {
    // Declared before the contexts, so that connections still queued in them at the end go
    // first, as the server's own order has them.
    net::ssl::context ctx(net::ssl::context::tls_server);
    mvtest::FakeProcessor core;
    std::vector<std::unique_ptr<net::io_context>> iocs;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (int i = 0; i < kContexts; ++i) {
        iocs.push_back(std::make_unique<net::io_context>(1));
        guards.push_back(net::make_work_guard(*iocs.back()));
    }
    auto first = std::make_shared<Http::listener>(
        *iocs[0], ctx, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), core,
        std::make_shared<Http::ConnectionLimiter>(Http::ConnectionLimiter::Limits{64, 0}),
        std::make_shared<Http::ReceiveBudget>(1 << 20));
    ASSERT_TRUE(first->is_listening());
    const int port = first->port();
    first->do_accept();
    for (int i = 1; i < kContexts; ++i) {
        auto more = std::make_shared<Http::listener>(*iocs[i], *first);
        ASSERT_TRUE(more->is_listening());
        EXPECT_EQ(more->port(), port);
        more->do_accept();
    }

    std::vector<std::thread> running;
    struct Stop {
        std::vector<std::unique_ptr<net::io_context>>& iocs;
        std::vector<std::thread>& running;
        ~Stop() {
            for (auto& c : iocs) c->stop();
            for (auto& t : running) t.join();
        }
    } stop{iocs, running};

    // With only the last context running, its own loop takes the connection from the shared
    // socket and its thread answers it.
    running.emplace_back([&] { iocs[kContexts - 1]->run(); });
    Fd alone{Request(port)};
    ASSERT_GE(alone.fd, 0);
    EXPECT_TRUE(Answered(alone.fd, kAnswerWait)) << "the other contexts' loops were needed";

    // With every context running, every connection is answered, whichever loop takes it.
    for (int i = 0; i + 1 < kContexts; ++i) running.emplace_back([&, i] { iocs[i]->run(); });
    std::vector<Fd> many(4 * kContexts);
    for (auto& c : many) {
        c.fd = Request(port);
        ASSERT_GE(c.fd, 0);
    }
    for (auto& c : many) EXPECT_TRUE(Answered(c.fd, kAnswerWait));
}

TEST(ListenerContexts, AcceptedConnectionsAreDealtOutInTurn) {
    std::vector<std::unique_ptr<net::io_context>> iocs;
    std::vector<net::io_context*> contexts;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (int i = 0; i < kContexts; ++i) {
        iocs.push_back(std::make_unique<net::io_context>(1));
        contexts.push_back(iocs.back().get());
        guards.push_back(net::make_work_guard(*iocs.back()));
    }
    net::ssl::context ctx(net::ssl::context::tls_server);
    mvtest::FakeProcessor core;
    auto l = std::make_shared<Http::listener>(
        *iocs[0], ctx, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), core,
        std::make_shared<Http::ConnectionLimiter>(Http::ConnectionLimiter::Limits{64, 0}),
        std::make_shared<Http::ReceiveBudget>(1 << 20));
    ASSERT_TRUE(l->is_listening());
    l->deal_out_to(contexts);
    const int port = l->port();
    l->do_accept();

    // Only the first context runs: it accepts every connection but serves only those dealt to
    // it; a connection dealt to a context that does not run waits until it runs.
    std::vector<std::thread> running;
    running.emplace_back([&] { iocs[0]->run(); });
    struct Stop {
        std::vector<std::unique_ptr<net::io_context>>& iocs;
        std::vector<std::thread>& running;
        ~Stop() {
            for (auto& c : iocs) c->stop();
            for (auto& t : running) t.join();
        }
    } stop{iocs, running};

    Fd first{Request(port)};
    ASSERT_GE(first.fd, 0);
    EXPECT_TRUE(Answered(first.fd, kAnswerWait)) << "the first turn is the first context's";
    std::vector<Fd> others(kContexts - 1);
    for (auto& o : others) {
        o.fd = Request(port);
        ASSERT_GE(o.fd, 0);
    }
    for (int i = 1; i < kContexts; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        EXPECT_FALSE(Answered(others[i - 1].fd, kSilence)) << "served out of turn";
        running.emplace_back([&, i] { iocs[i]->run(); });
        EXPECT_TRUE(Answered(others[i - 1].fd, kAnswerWait)) << "not served by its context";
    }
    Fd again{Request(port)};
    ASSERT_GE(again.fd, 0);
    EXPECT_TRUE(Answered(again.fd, kAnswerWait)) << "the turn comes back to the first context";
}

TEST(ListenerContexts, NoLoopOnASocketThatDoesNotListen) {
    net::io_context a, b;
    net::ssl::context ctx(net::ssl::context::tls_server);
    mvtest::FakeProcessor core;
    // A port taken already: the first listener cannot bind it.
    auto taken = std::make_shared<Http::listener>(
        a, ctx, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), core,
        std::make_shared<Http::ConnectionLimiter>(Http::ConnectionLimiter::Limits{64, 0}),
        std::make_shared<Http::ReceiveBudget>(1 << 20));
    ASSERT_TRUE(taken->is_listening());
    auto refused = std::make_shared<Http::listener>(
        a, ctx, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), taken->port()), core,
        std::make_shared<Http::ConnectionLimiter>(Http::ConnectionLimiter::Limits{64, 0}),
        std::make_shared<Http::ReceiveBudget>(1 << 20));
    ASSERT_FALSE(refused->is_listening());
    EXPECT_FALSE(Http::listener(b, *refused).is_listening());
}

}  // namespace
