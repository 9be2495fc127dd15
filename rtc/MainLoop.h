#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <thread>

namespace rtc::impl {

// The layer's own thread: one GLib main loop that runs every ICE agent's sockets and timers.
// Started on first use, stopped when the process exits. Internal to rtc/. Each callback GLib
// makes into this layer runs inside Common::RunGuarded: one that throws costs one "Error" line
// and that callback's work, and the loop goes on.
class MainLoop {
public:
    static MainLoop& Get();
    // Whether Get has made the loop: before that, nothing can be waiting on it.
    static bool Started();

    GMainContext* context() const { return context_; }
    // Runs `task` on the loop thread (later, never inline), guarded.
    void post(std::function<void()> task);

    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;
    ~MainLoop();

private:
    MainLoop();

    static std::atomic<bool> started_;

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

}  // namespace rtc::impl
