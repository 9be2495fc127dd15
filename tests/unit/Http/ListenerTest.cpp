// The accept loop when the process runs out of descriptors: it pauses instead of spinning, and
// accepts the waiting connection once descriptors are free again. The descriptor limit is per
// process, so a forked child lowers its own and runs the real listener; the test runner's limit
// is never touched.
#include "Http/Listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Http/ConnectionLimiter.h"
#include "Http/ReceiveBudget.h"
#include "support/Eventually.h"
#include "support/FakeProcessor.h"

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSpareDescriptors = 32;   // the child's limit above its lowest free descriptor
constexpr auto kExhaustedFor = 3500ms;  // from the first failed accept to freeing descriptors
constexpr auto kFirstFailureWait = 5s;  // for the first failed accept after the connect
constexpr auto kChildLifetime = 15s;    // the child serves this long after its report
constexpr auto kWatchdog = 20s;         // the parent's wait for the report
constexpr auto kAnswerWait = 5s;        // the parent's wait for the HTTP answer
constexpr std::size_t kMaxTimes = 16;

// What the child writes to the parent in one piece (well under PIPE_BUF, so one atomic write).
struct Report {
    char setup_error[64] = {};  // empty when the child got as far as exhausting descriptors
    int port = 0;
    std::uint32_t failures = 0;  // "Too many open files" accept errors before freeing
    std::array<std::int64_t, kMaxTimes> at_ms{};  // the first ones, in ms after the first
};

// Counts the listener's "accept error: Too many open files" lines and keeps the times of the
// first kMaxTimes (a busy loop would log millions).
class FailureTimes : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::vector<Clock::time_point> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        static const std::string kLine = "accept error: " + std::system_category().message(EMFILE);
        if (std::string_view(msg.payload.data(), msg.payload.size()) != kLine) return;
        ++count_;
        if (times_.size() < kMaxTimes) times_.push_back(Clock::now());
    }
    void flush_() override {}

private:
    std::size_t count_ = 0;                 // guarded by mutex_
    std::vector<Clock::time_point> times_;  // guarded by mutex_
};

bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly size bytes, or fails once the deadline passes or the writer is gone.
bool read_all(int fd, void* data, std::size_t size, Clock::time_point deadline) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Before the port is sent: a port of 0, then the report naming the failed step.
[[noreturn]] void child_fails(int out, Report& report, const char* what) {
    std::snprintf(report.setup_error, sizeof report.setup_error, "%s: %s", what,
                  std::strerror(errno));
    const int no_port = 0;
    write_all(out, &no_port, sizeof no_port);
    write_all(out, &report, sizeof report);
    _exit(1);
}

// The child: a real listener under a small descriptor limit, all of whose descriptors are then
// taken. Writes one Report and keeps serving until killed or kChildLifetime passes.
[[noreturn]] void run_child(int out) {
    Report report;
    const int probe = open("/dev/null", O_RDONLY);
    if (probe < 0) child_fails(out, report, "open /dev/null");
    const rlim_t limit = static_cast<rlim_t>(probe + kSpareDescriptors);
    const rlimit small{limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &small) != 0) child_fails(out, report, "setrlimit");

    auto failures = std::make_shared<FailureTimes>();
    spdlog::drop("Error");
    spdlog::register_logger(std::make_shared<spdlog::logger>("Error", failures));

    net::io_context ioc;
    auto guard = net::make_work_guard(ioc);
    net::ssl::context ctx(net::ssl::context::tls_server);
    mvtest::FakeProcessor core;
    auto l = std::make_shared<Http::listener>(
        ioc, ctx, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), core,
        std::make_shared<Http::ConnectionLimiter>(Http::ConnectionLimiter::Limits{16, 0}),
        std::make_shared<Http::ReceiveBudget>(1 << 20));
    if (!l->is_listening()) child_fails(out, report, "listen");
    report.port = l->port();
    l->do_accept();
    std::thread io([&] { ioc.run(); });

    // Take every descriptor left; the listener's next accept can then only fail.
    std::vector<int> fillers{probe};
    for (;;) {
        const int fd = dup(probe);
        if (fd >= 0) {
            fillers.push_back(fd);
            continue;
        }
        if (errno != EMFILE) child_fails(out, report, "dup");
        break;
    }
    // The port goes out only now, so the parent's connection meets an exhausted process.
    if (!write_all(out, &report.port, sizeof report.port)) _exit(1);

    mvtest::Eventually([&] { return failures->count() != 0; }, kFirstFailureWait, 10ms);
    if (failures->count() != 0) {
        std::this_thread::sleep_until(failures->times().front() + kExhaustedFor);
        report.failures = static_cast<std::uint32_t>(failures->count());
        const auto seen = failures->times();
        for (std::size_t i = 0; i < seen.size(); ++i) {
            report.at_ms[i] =
                std::chrono::duration_cast<std::chrono::milliseconds>(seen[i] - seen.front())
                    .count();
        }
    }
    for (int fd : fillers) close(fd);
    write_all(out, &report, sizeof report);
    std::this_thread::sleep_for(kChildLifetime);
    _exit(0);
}

// Stops the child whatever the test's outcome.
struct ChildGuard {
    pid_t pid = -1;
    ~ChildGuard() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
};

struct FdGuard {
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) close(fd);
    }
};

TEST(Listener, PausesAcceptingWhileOutOfDescriptorsThenAccepts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer runtimes open a pipe to check memory before they report or validate a
    // type: with every descriptor taken, their own checks fail in the child.
    GTEST_SKIP() << "needs a process whose descriptors can all be used up: not in a sanitizer "
                    "build";
#endif
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FdGuard in{fds[0]};
    FdGuard out{fds[1]};
    ChildGuard child;
    child.pid = fork();
    ASSERT_GE(child.pid, 0) << std::strerror(errno);
    if (child.pid == 0) {
        close(fds[0]);
        try {
            run_child(fds[1]);
        } catch (...) {
            _exit(2);
        }
    }
    close(out.fd);
    out.fd = -1;
    const auto watchdog = Clock::now() + kWatchdog;

    int port = 0;
    ASSERT_TRUE(read_all(in.fd, &port, sizeof port, watchdog)) << "no port from the child";
    if (port == 0) {  // the child failed before listening; its report says why
        Report report;
        ASSERT_TRUE(read_all(in.fd, &report, sizeof report, watchdog));
        FAIL() << "child setup: " << std::string(report.setup_error);
    }

    // The connection completes in the backlog; the request waits with it.
    FdGuard client{socket(AF_INET, SOCK_STREAM, 0)};
    ASSERT_GE(client.fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(write_all(client.fd, request.data(), request.size()));

    Report report;
    ASSERT_TRUE(read_all(in.fd, &report, sizeof report, watchdog)) << "no report from the child";
    ASSERT_STREQ(report.setup_error, "");

    ASSERT_GE(report.failures, 1u) << "the accept never ran out of descriptors";
    std::string times;
    for (std::size_t i = 0; i < std::min<std::size_t>(report.failures, kMaxTimes); ++i)
        times += std::to_string(report.at_ms[i]) + " ";
    // Over 3.5 s with a 1 s pause: four failures, fewer on a slow machine, never a busy loop.
    EXPECT_GE(report.failures, 2u) << "at ms: " << times;
    EXPECT_LE(report.failures, 5u) << "at ms: " << times;
    std::int64_t shortest_gap = 1000000;
    for (std::size_t i = 1; i < std::min<std::size_t>(report.failures, kMaxTimes); ++i)
        shortest_gap = std::min(shortest_gap, report.at_ms[i] - report.at_ms[i - 1]);
    EXPECT_GE(shortest_gap, 900) << "at ms: " << times;

    // With descriptors free again, the connection that waited is accepted and answered.
    timeval tv{static_cast<time_t>(std::chrono::seconds(kAnswerWait).count()), 0};
    ASSERT_EQ(setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    std::string answer;
    char buf[512];
    while (answer.size() < 9) {
        const ssize_t n = recv(client.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(answer.substr(0, 9), "HTTP/1.1 ") << "answer: " << answer;
}

}  // namespace
