#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "processor/IWSSession.h"

// The registries only hold, compare and hash sessions; the real WebSocket session belongs to the
// front end, which is built on top of this layer. This stand-in records what it is sent.
class FakeSession : public IWSSession {
public:
    void write(std::string&& message) override {
        std::lock_guard lock(mutex_);
        if (!closed_) written_.push_back(std::move(message));
    }
    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    std::string client_ip() override { return "127.0.0.1"; }
    std::string client_port() override { return "40000"; }

private:
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::string> written_;
};

inline std::shared_ptr<IWSSession> NewSession() { return std::make_shared<FakeSession>(); }
