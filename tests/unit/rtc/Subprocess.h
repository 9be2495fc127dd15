#pragma once

// A child process with pipes to its stdin and stdout, read line by line with a deadline.
// The destructor kills and reaps it, so a failing test never leaves it behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rtc_test {

class Subprocess {
public:
    // With `ownGroup` the child leads a process group of its own, and the destructor kills the
    // whole group (a browser and its driver with it).
    explicit Subprocess(const std::vector<std::string>& argv, bool ownGroup = false)
        : ownGroup_(ownGroup) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            if (ownGroup) setpgid(0, 0);
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (ownGroup) setpgid(pid_, pid_);  // either side may win the race; both set the same
        group_ = pid_;
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Subprocess() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0 || (ownGroup_ && group_ > 0)) {
            if (ownGroup_ && group_ > 0) kill(-group_, SIGKILL);
            if (pid_ > 0) kill(pid_, SIGKILL);
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) close(stdout_);
    }
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    void WriteLine(const std::string& line) {
        std::string data = line + "\n";
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = write(stdin_, data.data() + done, data.size() - done);
            if (n <= 0) throw std::runtime_error("child stdin closed");
            done += static_cast<size_t>(n);
        }
    }

    // The next line, or nothing when the deadline passes or the child closed its stdout.
    std::optional<std::string> ReadLine(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Waits for the child to end by itself; true when it did before the deadline.
    bool Wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            pollfd p{stdout_, POLLIN, 0};
            poll(&p, 1, 20);
            char sink[4096];
            if (p.revents & POLLIN) (void)!read(stdout_, sink, sizeof sink);
        }
        return false;
    }

private:
    const bool ownGroup_;
    pid_t group_ = -1;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

}  // namespace rtc_test
