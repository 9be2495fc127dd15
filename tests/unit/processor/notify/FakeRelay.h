#pragma once

// A scripted SMTP relay on loopback for the mail sender's tests: it answers each command with the
// reply its script gives, one connection at a time, and keeps what it was sent. Plain TCP only
// (the TLS modes are covered against a real relay by the integration tests).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mvtest {

struct RelayScript {
    std::string greeting = "220 fake relay ready\r\n";
    bool silent = false;  // accepts, then never says a word
    // Replies by step: "EHLO", "AUTH" (AUTH LOGIN), "AUTH user", "AUTH password", "AUTH PLAIN",
    // "MAIL", "RCPT", "DATA",
    // "message", "QUIT". A missing step gets the ordinary success reply.
    std::map<std::string, std::string> replies;
    bool holdMessages = false;  // the reply to each message waits for Release()
};

class FakeRelay {
public:
    explicit FakeRelay(RelayScript script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeRelay() {
        stop_ = true;
        Release();
        thread_.join();
        ::close(listener_);
    }

    int Port() const { return port_; }

    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // Waits (bounded) until n messages arrived; returns how many did.
    std::size_t WaitMessages(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
        return messages_.size();
    }
    // Waits (bounded) until n messages are being held.
    bool WaitHeld(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return held_ >= n; });
    }

    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> Messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::string Reply(const std::string& step) const {
        static const std::map<std::string, std::string> kDefaults = {
            {"EHLO", "250-fake\r\n250 AUTH LOGIN\r\n"},
            {"AUTH", "334 VXNlcm5hbWU6\r\n"},
            {"AUTH user", "334 UGFzc3dvcmQ6\r\n"},
            {"AUTH password", "235 ok\r\n"},
            {"AUTH PLAIN", "235 ok\r\n"},
            {"DATA", "354 go on\r\n"},
            {"QUIT", "221 bye\r\n"}};
        if (auto it = script_.replies.find(step); it != script_.replies.end()) return it->second;
        if (auto it = kDefaults.find(step); it != kDefaults.end()) return it->second;
        return "250 ok\r\n";
    }

    // A line up to LF, or false when the peer went away or the relay stops.
    bool ReadLine(int fd, std::string& buffer, std::string& line) {
        for (;;) {
            if (auto lf = buffer.find('\n'); lf != std::string::npos) {
                line = buffer.substr(0, lf + 1);
                buffer.erase(0, lf + 1);
                return true;
            }
            pollfd p{fd, POLLIN, 0};
            if (stop_) return false;
            if (::poll(&p, 1, 50) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void Send(int fd, const std::string& text) {
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    void Session(int fd) {
        if (script_.silent) {
            std::string buffer, line;
            while (ReadLine(fd, buffer, line)) {
            }
            return;
        }
        Send(fd, script_.greeting);
        std::string buffer, line, authStep;
        while (ReadLine(fd, buffer, line)) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
            std::string step = line.substr(0, line.find_first_of(" \r\n"));
            if (!authStep.empty()) {
                step = authStep;
            } else if (line.rfind("AUTH PLAIN", 0) == 0) {
                step = "AUTH PLAIN";
            }
            const std::string reply = Reply(step);
            if (step == "AUTH" && reply.rfind("334", 0) == 0) {
                authStep = "AUTH user";
            } else if (step == "AUTH user") {
                authStep = "AUTH password";
            } else {
                authStep.clear();
            }
            Send(fd, reply);
            if (step == "QUIT") return;
            if (step != "DATA" || Reply("DATA").rfind("354", 0) != 0) continue;
            std::string message;
            while (ReadLine(fd, buffer, line) && line != ".\r\n") message += line;
            if (script_.holdMessages) {
                std::unique_lock lock(mutex_);
                ++held_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
            }
            {
                std::lock_guard lock(mutex_);
                messages_.push_back(message);
                changed_.notify_all();
            }
            Send(fd, Reply("message"));
        }
    }

    void Serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            Session(fd);
            ::close(fd);
        }
    }

    const RelayScript script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;     // guarded by mutex_
    std::vector<std::string> messages_;  // guarded by mutex_
    std::size_t held_ = 0;               // guarded by mutex_
    bool released_ = false;              // guarded by mutex_
    std::thread thread_;
};

}  // namespace mvtest
