#pragma once

// Real peers for the outbound client tests: spawned processes (python3 test servers, openssl,
// tinyproxy, microsocks, nc), a scripted TCP peer for byte-exact proxy exchanges, and the form
// their log lines are compared in. Everything listens on 127.0.0.1 only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/Eventually.h"
#include "support/LogCapture.h"

extern char** environ;

namespace TestPeers {

using namespace std::chrono_literals;

inline std::string ToolPath(const std::string& name) {
    return std::string(MV_SOURCE_DIR) + "/tests/tools/" + name;
}

inline std::string MakeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mv-http-XXXXXX").string();
    const char* dir = mkdtemp(pattern.data());
    return dir ? std::string(dir) : std::string();
}

// A port that was free a moment ago (for daemons that cannot bind port 0 and report it).
inline uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Waits until something accepts TCP connections on 127.0.0.1:port (daemons that print no
// readiness line). Polls, as there is nothing else to wait on.
inline bool WaitForListening(uint16_t port, std::chrono::milliseconds limit) {
    return mvtest::Eventually(
        [port] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(port);
            const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
            close(fd);
            return ok;
        },
        limit, 20ms);
}

// A child process with its stdout and stderr on one pipe; terminated (by its pid) at the end.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            mvtest::Eventually([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, 2s, 20ms);
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (out_ >= 0) close(out_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Started() const { return pid_ > 0; }

    // Reads output until a line containing text arrives; returns that line.
    std::optional<std::string> WaitForLine(const std::string& text,
                                           std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            size_t nl;
            while ((nl = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                output_ += line + "\n";
                if (line.find(text) != std::string::npos) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = read(out_, buf, sizeof(buf));
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    // The port of a "PORT <n>" line (the python3 test servers print one).
    uint16_t WaitForPort() {
        auto line = WaitForLine("PORT ");
        return line ? static_cast<uint16_t>(std::stoi(line->substr(line->find("PORT ") + 5))) : 0;
    }

    const std::string& Output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::string output_;
};

// The clients' "System" and "Error" lines in one sequence, as "<logger> <level> <message>".
inline const mvtest::LogOptions kClientLog = {.prefix = mvtest::LinePrefix::LoggerAndLevel};

// A TCP peer on 127.0.0.1 that accepts one connection and plays a script: read an exact number
// of bytes (or up to a delimiter), send bytes (at once or a byte at a time), close, or stay
// silent until the test ends.
class ScriptedPeer {
public:
    struct Step {
        enum Kind { Expect, ExpectUntil, Send, Close, WaitSignal, Trickle } kind;
        size_t size = 0;
        std::string bytes;
        std::chrono::milliseconds gap{0};
    };
    static Step Expect(size_t n) { return {Step::Expect, n, {}}; }
    static Step ExpectUntil(std::string delimiter) { return {Step::ExpectUntil, 0, delimiter}; }
    static Step Send(std::string bytes) { return {Step::Send, 0, std::move(bytes)}; }
    static Step Close() { return {Step::Close, 0, {}}; }
    // Waits until the test calls Signal() (once per such step).
    static Step WaitSignal() { return {Step::WaitSignal, 0, {}}; }
    // Sends the bytes one at a time, gap apart: a peer that is never silent for long but never
    // done either. Ends early when the client closes or the test ends.
    static Step Trickle(std::string bytes, std::chrono::milliseconds gap) {
        return {Step::Trickle, 0, std::move(bytes), gap};
    }

    explicit ScriptedPeer(std::vector<Step> steps) : steps_(std::move(steps)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(listen_, 4);
        socklen_t len = sizeof(addr);
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        pipe2(wake_, O_CLOEXEC);
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedPeer() {
        (void)!write(wake_[1], "x", 1);
        thread_.join();
        close(listen_);
        close(wake_[0]);
        close(wake_[1]);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    uint16_t Port() const { return port_; }
    std::string Received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    bool Done() const { return done_.load(); }

    // Waits until at least n bytes have arrived (the client's writes may still be in flight
    // when its call returns); false when the limit passes first.
    bool WaitReceived(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return closedCv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
    }

    void Signal() {
        std::lock_guard lock(mutex_);
        ++signals_;
        closedCv_.notify_all();
    }

    // Waits until the client has closed the connection (the peer read end of stream).
    bool WaitClosed(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return closedCv_.wait_for(lock, limit, [this] { return closed_; });
    }

private:
    // Waits for fd to be readable; false when the test ends first.
    bool WaitReadable(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (poll(p, 2, -1) < 0) {
        }
        return (p[1].revents & POLLIN) == 0;
    }
    // Waits for the gap; false when the test ends first.
    bool Pause(std::chrono::milliseconds gap) {
        pollfd p{wake_[0], POLLIN, 0};
        return poll(&p, 1, static_cast<int>(gap.count())) == 0;
    }
    bool ReadOne(int fd) {
        if (!WaitReadable(fd)) return false;
        char c;
        if (read(fd, &c, 1) != 1) return false;
        std::lock_guard lock(mutex_);
        received_.push_back(c);
        closedCv_.notify_all();
        return true;
    }
    void Run() {
        if (!WaitReadable(listen_)) return;
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        bool ok = true;
        for (const Step& step : steps_) {
            if (!ok) break;
            switch (step.kind) {
                case Step::Expect:
                    for (size_t i = 0; ok && i < step.size; ++i) ok = ReadOne(fd);
                    break;
                case Step::ExpectUntil:
                    while (ok) {
                        ok = ReadOne(fd);
                        std::lock_guard lock(mutex_);
                        if (received_.size() >= step.bytes.size() &&
                            received_.compare(received_.size() - step.bytes.size(),
                                              step.bytes.size(), step.bytes) == 0)
                            break;
                    }
                    break;
                case Step::Send:
                    ok = send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(step.bytes.size());
                    break;
                case Step::Trickle:
                    for (size_t i = 0; ok && i < step.bytes.size(); ++i) {
                        ok = send(fd, &step.bytes[i], 1, MSG_NOSIGNAL) == 1 && Pause(step.gap);
                    }
                    break;
                case Step::WaitSignal: {
                    std::unique_lock lock(mutex_);
                    ok = closedCv_.wait_for(lock, 10s, [this] { return signals_ > 0; });
                    if (ok) --signals_;
                    break;
                }
                case Step::Close:
                    close(fd);
                    fd = -1;
                    ok = false;
                    break;
            }
        }
        done_ = true;
        // Silent from here on: keep reading (so the client's writes do not block) until the
        // test ends or the client closes.
        while (fd >= 0 && ReadOne(fd)) {
        }
        if (fd >= 0) close(fd);
        std::lock_guard lock(mutex_);
        closed_ = true;
        closedCv_.notify_all();
    }

    std::vector<Step> steps_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string received_;  // guarded by mutex_
    std::atomic<bool> done_{false};
    bool closed_ = false;  // guarded by mutex_
    int signals_ = 0;      // guarded by mutex_
    std::condition_variable closedCv_;
};

// A socket listening on 127.0.0.1 that never accepts: the connections made to it wait in its
// backlog (the kernel completes them and takes what they send until the buffers are full),
// where Taken counts them. With a backlog of 0 and one connection waiting the queue is full,
// and the kernel leaves further connection attempts unanswered.
class Backlog {
public:
    explicit Backlog(int backlog = 16) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(fd_, backlog);
        socklen_t len = sizeof(addr);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Backlog() { close(fd_); }
    Backlog(const Backlog&) = delete;
    Backlog& operator=(const Backlog&) = delete;
    std::string Port() const { return std::to_string(port_); }
    int Taken() {
        int n = 0;
        for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; ++n) close(c);
        return n;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

inline std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// The test certificates (make_test_certs.py: a test CA, a server certificate it signed for
// localhost and 127.0.0.1, a self-signed one for the same names, one the CA signed for another
// name) and four python3 HTTP servers using them: plain, TLS signed by the CA, TLS self-signed
// and TLS for another name. The fixture of the outbound client suites; each suite starts its
// own set and stops it at its end.
class CertifiedServersTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = MakeTempDir();
        Process certs({"/usr/bin/python3", ToolPath("make_test_certs.py"), dir_});
        certs.WaitForLine("never", 30s);  // runs to its end
        auto server = [](std::vector<std::string> extra) {
            std::vector<std::string> argv{"/usr/bin/python3", ToolPath("http_test_server.py")};
            argv.insert(argv.end(), extra.begin(), extra.end());
            auto p = std::make_unique<Process>(argv);
            const uint16_t port = p->WaitForPort();
            return std::make_pair(std::move(p), port);
        };
        auto tls = [&](const std::string& stem) {
            return server(
                {"--cert", dir_ + "/" + stem + ".pem", "--key", dir_ + "/" + stem + ".key"});
        };
        std::tie(plain_, plainPort_) = server({});
        std::tie(tls_, tlsPort_) = tls("server");
        std::tie(selfSigned_, selfSignedPort_) = tls("selfsigned");
        std::tie(otherName_, otherNamePort_) = tls("other");
    }
    static void TearDownTestSuite() {
        plain_.reset();
        tls_.reset();
        selfSigned_.reset();
        otherName_.reset();
        std::filesystem::remove_all(dir_);
    }
    void SetUp() override {
        ASSERT_NE(plainPort_, 0);
        ASSERT_NE(tlsPort_, 0);
        ASSERT_NE(selfSignedPort_, 0);
        ASSERT_NE(otherNamePort_, 0);
    }

    static inline std::string dir_;
    static inline std::unique_ptr<Process> plain_, tls_, selfSigned_, otherName_;
    static inline uint16_t plainPort_ = 0, tlsPort_ = 0, selfSignedPort_ = 0, otherNamePort_ = 0;
};

}  // namespace TestPeers

namespace TestPeers {

// tinyproxy on a free loopback port, with Basic authentication when user is set.
struct Tinyproxy {
    std::unique_ptr<Process> process;
    uint16_t port = 0;
};
inline Tinyproxy StartTinyproxy(const std::string& dir, const std::string& user,
                                const std::string& password) {
    Tinyproxy t;
    t.port = FreePort();
    const std::string conf = dir + "/tinyproxy.conf";
    FILE* f = fopen(conf.c_str(), "w");
    fprintf(f, "Port %u\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\n", t.port);
    if (!user.empty()) fprintf(f, "BasicAuth %s %s\n", user.c_str(), password.c_str());
    fclose(f);
    t.process = std::make_unique<Process>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf});
    if (!t.process->WaitForLine("Accepting connections")) t.port = 0;
    return t;
}

// microsocks on a free loopback port, with user name/password authentication when user is set.
struct Microsocks {
    std::unique_ptr<Process> process;
    uint16_t port = 0;
};
inline Microsocks StartMicrosocks(const std::string& user, const std::string& password) {
    Microsocks m;
    m.port = FreePort();
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(m.port)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    m.process = std::make_unique<Process>(argv);
    if (!WaitForListening(m.port, 10s)) m.port = 0;
    return m;
}

}  // namespace TestPeers
