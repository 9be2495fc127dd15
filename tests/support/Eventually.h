#pragma once

#include <chrono>
#include <thread>

namespace mvtest {

// Polls `condition` every `interval` until it holds or `timeout` has passed, and checks it once
// more at the deadline; returns whether it held. For conditions that nothing announces (a
// descriptor closed, a port freed, a row written by another thread): where a callback, a
// condition variable or a frame says "done", wait on that instead.
template <class Condition>
bool Eventually(Condition&& condition,
                std::chrono::steady_clock::duration timeout = std::chrono::seconds(10),
                std::chrono::steady_clock::duration interval = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(interval);
    }
    return static_cast<bool>(condition());
}

}  // namespace mvtest
