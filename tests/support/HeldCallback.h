#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace mvtest {

// A callback that, once entered, holds until the check lets it go: for showing that a stop or
// a close waits out a callback still running on another thread.
class HeldCallback {
public:
    // The callback's body: counts the call, says it has entered, holds until released.
    void Enter() {
        std::unique_lock lock(m_);
        ++calls_;
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return release_; });
    }

    int calls() const {
        std::lock_guard lock(m_);
        return calls_;
    }

    // Runs `deliver` on a thread of its own and, once the callback holds, `stop` on another.
    // Expects `stop` still to be waiting 200 ms later, releases the callback, then expects
    // `stop` to return; both threads are joined.
    void ExpectStopWaits(const std::function<void()>& deliver, const std::function<void()>& stop,
                         const std::string& stopName) {
        using namespace std::chrono_literals;
        std::thread sender(deliver);
        bool entered = false;
        {
            std::unique_lock lock(m_);
            entered = cv_.wait_for(lock, 5s, [&] { return entered_; });
        }
        EXPECT_TRUE(entered) << "the callback was never entered";
        if (!entered) {
            sender.join();
            return;
        }
        bool stopped = false;
        std::thread stopper([&] {
            stop();
            std::lock_guard lock(m_);
            stopped = true;
            cv_.notify_all();
        });
        {
            std::unique_lock lock(m_);
            EXPECT_FALSE(cv_.wait_for(lock, 200ms, [&] { return stopped; }))
                << stopName << " returned while the callback was running";
            release_ = true;
            cv_.notify_all();
            EXPECT_TRUE(cv_.wait_for(lock, 5s, [&] { return stopped; }));
        }
        sender.join();
        stopper.join();
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    int calls_ = 0;         // guarded by m_
    bool entered_ = false;  // guarded by m_
    bool release_ = false;  // guarded by m_
};

}  // namespace mvtest
