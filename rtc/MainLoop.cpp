#include "rtc/MainLoop.h"

#include <openssl/ssl.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/RunGuarded.h"
#include "rtc/Global.h"

namespace rtc {
namespace {

// One loop's thread carries a few hundred peers sending media before their packets wait (every
// turn of a GLib loop visits all of its sources, and the receive path unprotects every packet):
// by default half the cores, at most 4, carry the peers.
unsigned DefaultLoops() {
    return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
}
std::atomic<unsigned> g_loopCount{DefaultLoops()};

struct Pool {
    // OpenSSL is set up before the pool is complete: its exit-time clean-up then runs after
    // the pool's destructor has stopped the loops, whose threads' OpenSSL state is released
    // while OpenSSL still tracks it.
    Pool() { OPENSSL_init_ssl(0, nullptr); }
    std::mutex mutex;  // guards starting a loop
    std::array<std::unique_ptr<impl::MainLoop>, impl::MainLoop::kMaxLoops> loops;
    std::array<std::atomic<impl::MainLoop*>, impl::MainLoop::kMaxLoops> started{};
};

Pool& ThePool() {
    static Pool pool;
    return pool;
}

}  // namespace

void SetLoopCount(unsigned count) {
    if (count == 0) count = DefaultLoops();
    g_loopCount.store(std::min(count, impl::MainLoop::kMaxLoops), std::memory_order_relaxed);
}

unsigned LoopCount() { return g_loopCount.load(std::memory_order_relaxed); }

namespace impl {

MainLoop& MainLoop::At(unsigned index) {
    Pool& pool = ThePool();
    if (MainLoop* loop = pool.started[index].load(std::memory_order_acquire)) return *loop;
    std::lock_guard lock(pool.mutex);
    if (!pool.loops[index]) {
        pool.loops[index].reset(new MainLoop(index));
        pool.started[index].store(pool.loops[index].get(), std::memory_order_release);
    }
    return *pool.loops[index];
}

MainLoop& MainLoop::Get() { return At(0); }

MainLoop& MainLoop::Acquire() {
    const unsigned count = LoopCount();
    MainLoop* best = &At(0);
    for (unsigned i = 1; i < count && best->peers() > 0; ++i) {
        MainLoop& candidate = At(i);
        if (candidate.peers() < best->peers()) best = &candidate;
    }
    best->peers_.fetch_add(1, std::memory_order_relaxed);
    return *best;
}

void MainLoop::Release() { peers_.fetch_sub(1, std::memory_order_relaxed); }

void MainLoop::ForEachStarted(const std::function<void(MainLoop&)>& f) {
    for (auto& slot : ThePool().started)
        if (MainLoop* loop = slot.load(std::memory_order_acquire)) f(*loop);
}

bool MainLoop::OnAnyLoop() {
    bool on = false;
    ForEachStarted([&](MainLoop& loop) { on = on || g_main_context_is_owner(loop.context()); });
    return on;
}

MainLoop::MainLoop(unsigned index) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        // Every callback the loop makes into this layer is guarded where GLib calls it, so
        // nothing unwinds through GLib's frames; this one only reports what could still escape.
        Common::RunGuardedThread("rtc main loop", [this] { g_main_loop_run(loop_); });
        g_main_context_pop_thread_default(context_);
        // DTLS runs on this thread: release OpenSSL's per-thread state before it ends.
        OPENSSL_thread_stop();
    });
    // Named for top and /proc (at most 15 characters).
    pthread_setname_np(thread_.native_handle(), ("rtc-loop-" + std::to_string(index)).c_str());
}

MainLoop::~MainLoop() {
    // Run the quit on the loop itself so that a quit before the loop started is not lost.
    post([this] { g_main_loop_quit(loop_); });
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void MainLoop::post(std::function<void()> task) {
    // The task is handed over through GLib's own locking, which is invisible to thread
    // checkers (GLib is not built with them): the release store here and the acquire load on
    // the loop thread state the hand-over in terms they see, at the cost of one atomic.
    struct Posted {
        std::function<void()> task;
        std::atomic<bool> published{false};
    };
    auto* heap = new Posted{std::move(task)};
    heap->published.store(true, std::memory_order_release);
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* posted = static_cast<Posted*>(data);
            (void)posted->published.load(std::memory_order_acquire);  // pairs with the store
            Common::RunGuarded("rtc main loop task", posted->task);
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<Posted*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
}

}  // namespace impl
}  // namespace rtc
