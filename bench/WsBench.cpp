// The whole road of a cheap client command through a WebSocket session: read, recognise,
// dispatch to the core, reply through the write queue. Beast clients send "ping" frames to the
// server's own listener (detector, HTTP session, upgrade, session) whose core answers each one
// with a small text frame; the reference is a bare Boost.Beast WebSocket echo server in the
// same process, measured with the same clients in the same run. Also: memory per idle client.
// Ours runs on an I/O context per thread as the server does; the echo on one shared context as
// Beast's examples do. Beside each row: the median round trip, the slowest client's mean round
// trip over the fastest's, and the frames each server thread answered (how evenly the threads
// shared the load). WS_BENCH_ROUNDS, WS_BENCH_ONLY and WS_BENCH_SHARED_CONTEXT: see main.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Http/ConnectionLimiter.h"
#include "Http/Listener.h"
#include "Http/ReceiveBudget.h"
#include "processor/IWSSession.h"
#include "tests/support/FakeProcessor.h"

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kServerThreads = 2;
constexpr int kClientThreads = 2;
constexpr auto kRunTime = std::chrono::seconds(3);
const std::string kPing = R"({"ping":{}})";

// Frames answered by each server thread, to see how evenly the threads share the load.
constexpr int kMaxCountedThreads = 16;
struct alignas(64) ThreadCount {
    std::atomic<std::uint64_t> frames{0};
};
ThreadCount g_thread_frames[kMaxCountedThreads];
std::atomic<int> g_counted_threads{0};
void count_frame() {
    thread_local int index = g_counted_threads.fetch_add(1) % kMaxCountedThreads;
    g_thread_frames[index].frames.fetch_add(1, std::memory_order_relaxed);
}
// The counts since the last call, busiest thread first, as "a / b / ...".
std::string take_thread_counts() {
    std::vector<std::uint64_t> counts;
    for (auto& t : g_thread_frames) {
        const std::uint64_t n = t.frames.exchange(0);
        if (n > 0) counts.push_back(n);
    }
    std::sort(counts.rbegin(), counts.rend());
    std::string text;
    for (auto n : counts) text += (text.empty() ? "" : " / ") + std::to_string(n);
    return text.empty() ? "-" : text;
}

// ---- the reference: a bare Beast echo server ----

class echo_session : public std::enable_shared_from_this<echo_session> {
public:
    explicit echo_session(tcp::socket&& s) : ws_(std::move(s)) {}
    void run() {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.async_accept(
            [self = shared_from_this()](beast::error_code ec) { self->on_read(ec, 0); });
    }

private:
    void on_read(beast::error_code ec, std::size_t) {
        if (ec) return;
        if (buffer_.size() > 0) {
            count_frame();
            ws_.text(ws_.got_text());
            ws_.async_write(buffer_.data(),
                            beast::bind_front_handler(&echo_session::on_write, shared_from_this()));
            return;
        }
        ws_.async_read(buffer_,
                       beast::bind_front_handler(&echo_session::on_read, shared_from_this()));
    }
    void on_write(beast::error_code ec, std::size_t) {
        if (ec) return;
        buffer_.consume(buffer_.size());
        on_read({}, 0);
    }
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
};

class echo_listener : public std::enable_shared_from_this<echo_listener> {
public:
    explicit echo_listener(net::io_context& ioc)
        : ioc_(ioc), acceptor_(ioc, {net::ip::make_address("127.0.0.1"), 0}) {}
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    void do_accept() {
        acceptor_.async_accept(net::make_strand(ioc_),
                               [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                                   if (!ec) std::make_shared<echo_session>(std::move(s))->run();
                                   self->do_accept();
                               });
    }
    void stop() { acceptor_.close(); }

private:
    net::io_context& ioc_;
    tcp::acceptor acceptor_;
};

// ---- the load: clients that send a frame, wait for the answer, and repeat ----

struct Stats {
    std::mutex mutex;
    std::vector<double> latencies_us;  // guarded by mutex
    std::vector<double> client_means_us;  // one per client that was answered; guarded by mutex
};

class client : public std::enable_shared_from_this<client> {
public:
    client(net::io_context& ioc, unsigned short port, Stats& stats, std::atomic<bool>& measuring,
           std::atomic<bool>& running)
        : ws_(net::make_strand(ioc)),
          port_(port),
          stats_(stats),
          measuring_(measuring),
          running_(running) {}

    // Connects and completes the handshake synchronously (set-up, not measured); with logon,
    // logs on (our server takes a session's commands once it has; its fake core answers none).
    void open(bool logon) {
        beast::get_lowest_layer(ws_).connect(
            tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
        ws_.handshake("127.0.0.1", "/");
        ws_.text(true);
        if (logon) ws_.write(net::buffer(std::string(R"({"connect_request":{}})")));
    }
    void start() { send(); }
    void close() {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

private:
    void send() {
        if (!running_) return;
        sent_ = Clock::now();
        ws_.async_write(net::buffer(kPing),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (!ec) self->read();
                        });
    }
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->buffer_.consume(self->buffer_.size());
            if (self->measuring_) {
                const double us =
                    std::chrono::duration<double, std::micro>(Clock::now() - self->sent_).count();
                self->local_.push_back(us);
            }
            if (!self->running_) return self->flush();
            self->send();
        });
    }
    void flush() {
        std::lock_guard lock(stats_.mutex);
        if (!local_.empty()) {
            double sum = 0;
            for (double us : local_) sum += us;
            stats_.client_means_us.push_back(sum / static_cast<double>(local_.size()));
        }
        stats_.latencies_us.insert(stats_.latencies_us.end(), local_.begin(), local_.end());
        local_.clear();
    }

    websocket::stream<beast::tcp_stream> ws_;
    unsigned short port_;
    Stats& stats_;
    std::atomic<bool>& measuring_;
    std::atomic<bool>& running_;
    beast::flat_buffer buffer_;
    Clock::time_point sent_;
    std::vector<double> local_;
};

// Heap bytes in use (RSS would hide reuse of memory freed by the load runs).
long heap_bytes() { return static_cast<long>(mallinfo2().uordblks); }

struct Figure {
    double frames_per_s = 0, p99_us = 0, p50_us = 0;
    double client_spread = 0;  // the slowest client's mean round trip over the fastest's
    std::string thread_frames;  // frames answered per server thread
};

Figure measure(unsigned short port, int clients, bool logon) {
    net::io_context ioc(kClientThreads);
    Stats stats;
    std::atomic<bool> measuring{false}, running{true};
    std::vector<std::shared_ptr<client>> all;
    for (int i = 0; i < clients; ++i) {
        all.push_back(std::make_shared<client>(ioc, port, stats, measuring, running));
        all.back()->open(logon);
    }
    for (auto& c : all) c->start();
    take_thread_counts();
    std::vector<std::thread> threads;
    for (int i = 0; i < kClientThreads; ++i) threads.emplace_back([&] { ioc.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
    measuring = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(kRunTime);
    measuring = false;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    running = false;
    for (auto& t : threads) t.join();  // every client ends after its next answer
    for (auto& c : all) c->close();
    std::vector<double>& l = stats.latencies_us;
    Figure f;
    if (l.empty()) return f;
    std::sort(l.begin(), l.end());
    f.frames_per_s = static_cast<double>(l.size()) / seconds;
    f.p99_us = l[std::min(l.size() - 1, static_cast<std::size_t>(l.size() * 0.99))];
    f.p50_us = l[l.size() / 2];
    const auto [lo, hi] =
        std::minmax_element(stats.client_means_us.begin(), stats.client_means_us.end());
    if (lo != stats.client_means_us.end() && *lo > 0) f.client_spread = *hi / *lo;
    f.thread_frames = take_thread_counts();
    return f;
}

// Heap growth per connection for `count` idle clients after their handshakes (client and server
// ends both in this process, so the figure is only meaningful beside the reference's).
double idle_kib_per_client(unsigned short port, int count) {
    net::io_context ioc;
    Stats stats;
    std::atomic<bool> measuring{false}, running{false};
    std::vector<std::shared_ptr<client>> all;
    const long before = heap_bytes();
    for (int i = 0; i < count; ++i) {
        all.push_back(std::make_shared<client>(ioc, port, stats, measuring, running));
        all.back()->open(false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long after = heap_bytes();
    for (auto& c : all) c->close();
    return static_cast<double>(after - before) / count / 1024.0;
}

}  // namespace

int main() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;  // 1,000 clients need 2,000 descriptors here
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // The reference runs as Beast's examples do: one I/O context, kServerThreads threads. Ours
    // runs as the server does: an I/O context per thread, each accepting on the one socket.
    net::io_context ioc(kServerThreads);
    auto guard = net::make_work_guard(ioc);
    std::vector<std::unique_ptr<net::io_context>> ourIocs;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> ourGuards;
    for (int i = 0; i < kServerThreads; ++i) {
        ourIocs.push_back(std::make_unique<net::io_context>(1));
        ourGuards.push_back(net::make_work_guard(*ourIocs.back()));
    }
    net::ssl::context ssl(net::ssl::context::tls_server);  // unused: the clients speak plain
    mvtest::FakeProcessor core;
    core.record_session_calls = false;
    core.on_diagnostic = [](const auto& session, std::string_view) {
        count_frame();
        session->write(R"({"pong":{}})");
    };
    // The server's own limits, as a server on this machine's descriptor limit would set them.
    auto limiter =
        std::make_shared<Http::ConnectionLimiter>(Http::connection_limits(files.rlim_cur, 0, 0));
    auto budget = std::make_shared<Http::ReceiveBudget>(Http::receive_budget_bytes(0));
    // WS_BENCH_SHARED_CONTEXT=1 ran ours as the echo runs, on its one shared context. The
    // server's connections have no strand now (one thread per context), so that no longer holds.
    const char* sharedText = std::getenv("WS_BENCH_SHARED_CONTEXT");
    if (sharedText != nullptr && std::string(sharedText) == "1") {
        std::fprintf(stderr,
                     "WS_BENCH_SHARED_CONTEXT=1: the server's connections need a context run by "
                     "one thread; not measured\n");
        return 1;
    }
    const bool shared = false;
    auto ours = std::make_shared<Http::listener>(shared ? ioc : *ourIocs.front(), ssl,
                                                 tcp::endpoint(net::ip::make_address("127.0.0.1"), 0),
                                                 core, limiter, budget);
    if (!shared) {
        std::vector<net::io_context*> contexts;
        for (auto& c : ourIocs) contexts.push_back(c.get());
        ours->deal_out_to(contexts);
        for (int i = 1; i < kServerThreads; ++i)
            std::make_shared<Http::listener>(*ourIocs[i], *ours)->do_accept();
    }
    ours->do_accept();
    auto echo = std::make_shared<echo_listener>(ioc);
    echo->do_accept();
    std::vector<std::thread> threads;
    for (int i = 0; i < kServerThreads; ++i) threads.emplace_back([&] { ioc.run(); });
    for (auto& c : ourIocs) threads.emplace_back([c = c.get()] { c->run(); });

    std::printf(
        "WebSocket road of a \"ping\" frame (server: %d I/O threads%s; clients: %d threads; "
        "%lld s per figure)\n",
        kServerThreads, shared ? ", ours on one shared context" : "", kClientThreads,
        static_cast<long long>(kRunTime.count()));
    std::printf("%-10s %16s %16s %8s %14s %14s %8s\n", "clients", "frames/s", "echo frames/s",
                "ratio", "p99 us", "echo p99 us", "ratio");
    // WS_BENCH_ONLY=ours (or echo) measures one server alone, for a profile of it.
    const char* only = std::getenv("WS_BENCH_ONLY");
    const bool runOurs = only == nullptr || std::string(only) != "echo";
    const bool runEcho = only == nullptr || std::string(only) != "ours";
    // WS_BENCH_ROUNDS=n measures each figure n times, ours and the echo back to back, the
    // order swapped every round; the row is the round with the median p99 ratio (this
    // machine's load moves a single figure by a factor of two).
    const char* roundsText = std::getenv("WS_BENCH_ROUNDS");
    const int rounds = std::max(1, roundsText != nullptr ? std::atoi(roundsText) : 1);
    for (int clients : {1, 1000}) {
        struct Pair {
            Figure f, r;
            double ratio;
        };
        std::vector<Pair> pairs;
        for (int round = 0; round < rounds; ++round) {
            Pair p;
            if (round % 2 == 1 && runEcho) p.r = measure(echo->port(), clients, false);
            if (runOurs) p.f = measure(ours->port(), clients, true);
            if (round % 2 == 0 && runEcho) p.r = measure(echo->port(), clients, false);
            p.ratio = p.r.p99_us > 0 ? p.f.p99_us / p.r.p99_us : 0;
            pairs.push_back(p);
        }
        std::string ratios;
        for (const Pair& p : pairs) {
            char text[32];
            std::snprintf(text, sizeof text, "%s%.2f", ratios.empty() ? "" : " ", p.ratio);
            ratios += text;
        }
        std::sort(pairs.begin(), pairs.end(),
                  [](const Pair& a, const Pair& b) { return a.ratio < b.ratio; });
        const Figure& f = pairs[pairs.size() / 2].f;
        const Figure& r = pairs[pairs.size() / 2].r;
        std::printf("%-10d %16.0f %16.0f %8.2f %14.1f %14.1f %8.2f\n", clients, f.frames_per_s,
                    r.frames_per_s, r.frames_per_s > 0 ? f.frames_per_s / r.frames_per_s : 0,
                    f.p99_us, r.p99_us, r.p99_us > 0 ? f.p99_us / r.p99_us : 0);
        std::printf(
            "           p50 us %.1f, echo %.1f; slowest / fastest client's mean %.2f, echo %.2f; "
            "frames per server thread %s, echo %s\n",
            f.p50_us, r.p50_us, f.client_spread, r.client_spread, f.thread_frames.c_str(),
            r.thread_frames.c_str());
        if (rounds > 1) std::printf("           p99 ratios of the %d rounds: %s\n", rounds, ratios.c_str());
    }
    const int idle = 1000;
    const double oursKib = idle_kib_per_client(ours->port(), idle);
    const double echoKib = idle_kib_per_client(echo->port(), idle);
    std::printf(
        "memory per idle client (heap growth over %d, both ends in this process): "
        "%.1f KiB, echo %.1f KiB, ratio %.2f\n",
        idle, oursKib, echoKib, echoKib > 0 ? oursKib / echoKib : 0);

    echo->stop();
    guard.reset();
    ioc.stop();
    for (auto& c : ourIocs) c->stop();
    for (auto& t : threads) t.join();
    return 0;
}
