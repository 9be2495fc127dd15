#pragma once

// The one stand-in for a WebSocket session (processor/IWSSession.h): the registries and the core
// only hold, compare and hash sessions and write to them, and the front end that owns the real
// ones is built on top of them. It keeps what it is sent, readable from the test thread while the
// core's threads write.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "processor/IWSSession.h"

namespace mvtest {

struct SessionOptions {
    std::string ip = "127.0.0.1";  // what client_ip() answers
    std::string port = "40000";    // what client_port() answers
    // Writes after close() are dropped, as the seam promises. A test that asserts nothing at all
    // was written keeps them, so that a write after close is seen too.
    bool keep_after_close = false;
    // Off: every write is dropped at once (fuzzing and load runs, where frames would pile up).
    bool record = true;
};

class RecordingSession : public IWSSession {
public:
    RecordingSession() = default;
    explicit RecordingSession(SessionOptions options) : options_(std::move(options)) {}
    explicit RecordingSession(std::string ip) { options_.ip = std::move(ip); }

    void write(std::string&& message) override {
        if (!options_.record) return;
        {
            std::lock_guard lock(mutex_);
            if (closes_ > 0 && !options_.keep_after_close) return;
            written_.push_back(std::move(message));
        }
        changed_.notify_all();
    }
    void close() override {
        {
            std::lock_guard lock(mutex_);
            ++closes_;
        }
        changed_.notify_all();
    }
    // Like the front end's sessions, nothing to report once the socket has gone.
    std::string client_ip() override {
        std::lock_guard lock(mutex_);
        return gone_ ? std::string() : options_.ip;
    }
    std::string client_port() override {
        std::lock_guard lock(mutex_);
        return gone_ ? std::string() : options_.port;
    }
    void logged_on() override {
        std::lock_guard lock(mutex_);
        ++logons_;
    }
    // How often the registries told the session it logged on.
    int Logons() const {
        std::lock_guard lock(mutex_);
        return logons_;
    }
    // The peer dropped the connection (the read loop ended): no address from now on.
    void Disconnect() {
        std::lock_guard lock(mutex_);
        gone_ = true;
    }

    // Every message kept, in the order written.
    std::vector<std::string> Written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }
    // The messages kept since the previous call.
    std::vector<std::string> Take() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out(written_.begin() + static_cast<std::ptrdiff_t>(taken_),
                                     written_.end());
        taken_ = written_.size();
        return out;
    }
    // How often close() was called; Closed() once it was.
    int Closes() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    bool Closed() const { return Closes() > 0; }

    // Waits until done(messages kept so far) holds, up to limit; false when it never did. done
    // runs under the session's lock: it must not call the session.
    template <typename Done>
    bool WaitFor(Done done, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(std::as_const(written_)); });
    }

private:
    SessionOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> written_;  // guarded by mutex_
    std::size_t taken_ = 0;             // guarded by mutex_
    int closes_ = 0;                    // guarded by mutex_
    bool gone_ = false;                 // guarded by mutex_
    int logons_ = 0;                    // guarded by mutex_
};

// A session for tests that only need one to hold, compare and hash.
inline std::shared_ptr<IWSSession> NewSession() { return std::make_shared<RecordingSession>(); }

}  // namespace mvtest
