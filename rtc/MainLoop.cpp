#include "rtc/MainLoop.h"

#include <openssl/ssl.h>

#include "common/RunGuarded.h"

namespace rtc::impl {

std::atomic<bool> MainLoop::started_{false};

MainLoop& MainLoop::Get() {
    static MainLoop instance;
    return instance;
}

bool MainLoop::Started() { return started_.load(); }

MainLoop::MainLoop() {
    // OpenSSL first: its exit-time clean-up then runs after this loop's destructor has stopped
    // the thread, so the thread's OpenSSL state is released while OpenSSL still tracks it.
    OPENSSL_init_ssl(0, nullptr);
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
    started_ = true;
}

MainLoop::~MainLoop() {
    // Run the quit on the loop itself so that a quit before the loop started is not lost.
    post([this] { g_main_loop_quit(loop_); });
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void MainLoop::post(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            Common::RunGuarded("rtc main loop task", *static_cast<std::function<void()>*>(data));
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
}

}  // namespace rtc::impl
