#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <thread>

namespace rtc::impl {

// A thread running one GLib main loop: the ICE agents' sockets and timers and the DTLS-SRTP of
// the peer connections placed on it. The layer has a pool of them (SetLoopCount): each new peer
// connection goes to the loop with the fewest peers among the first LoopCount(), and stays
// there. Loops start on first use and stop when the process exits. Internal to rtc/. Each
// callback GLib makes into this layer runs inside Common::RunGuarded: one that throws costs one
// "Error" line and that callback's work, and the loop goes on.
class MainLoop {
public:
    static constexpr unsigned kMaxLoops = 64;

    // The first loop of the pool.
    static MainLoop& Get();
    // The loop for a new peer connection, counted as carrying one more peer until Release.
    static MainLoop& Acquire();
    void Release();
    // Calls `f` for every loop started so far.
    static void ForEachStarted(const std::function<void(MainLoop&)>& f);
    // True on the thread of any loop of the pool.
    static bool OnAnyLoop();

    GMainContext* context() const { return context_; }
    // Runs `task` on the loop thread (later, never inline), guarded.
    void post(std::function<void()> task);
    int peers() const { return peers_.load(std::memory_order_relaxed); }
    // A source attached from another thread reaches a loop through GLib's own locks, which a
    // thread checker cannot see (GLib is not built with it). HandOver() before attaching and
    // TakeOver() first in the source's callback, before it reads anything the attaching thread
    // wrote, state that hand-over in terms it sees. Static, so that the callback need not read
    // its object to find it.
    static void HandOver() { handOvers_.fetch_add(1, std::memory_order_release); }
    static void TakeOver() { (void)handOvers_.load(std::memory_order_acquire); }

    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;
    ~MainLoop();

private:
    explicit MainLoop(unsigned index);
    static MainLoop& At(unsigned index);

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::atomic<int> peers_{0};
    static inline std::atomic<unsigned> handOvers_{0};
};

}  // namespace rtc::impl
