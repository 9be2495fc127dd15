#include "rtc/Global.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include "rtc/MainLoop.h"

namespace rtc {
namespace {

std::mutex g_logMutex;
std::shared_ptr<LogCallback> g_logCallback;  // guarded by g_logMutex
std::atomic<int> g_logLevel{static_cast<int>(LogLevel::None)};

}  // namespace

void InitLogger(LogLevel level, LogCallback callback) {
    std::lock_guard lock(g_logMutex);
    if (callback)
        g_logCallback = std::make_shared<LogCallback>(std::move(callback));
    else
        g_logCallback.reset();
    g_logLevel = static_cast<int>(level);
}

void Synchronize() {
    // A loop never started has run nothing to wait for; starting it here would leave its thread
    // behind in a process that never used a peer.
    if (!impl::MainLoop::Started()) return;
    auto& loop = impl::MainLoop::Get();
    if (g_main_context_is_owner(loop.context())) return;
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    loop.post([done] { done->set_value(); });
    future.wait();
}

namespace impl {

bool LogEnabled(LogLevel level) {
    const int max = g_logLevel.load(std::memory_order_relaxed);
    return level != LogLevel::None && static_cast<int>(level) <= max;
}

void Log(LogLevel level, const std::string& message) {
    if (!LogEnabled(level)) return;
    std::shared_ptr<LogCallback> cb;
    {
        std::lock_guard lock(g_logMutex);
        cb = g_logCallback;
    }
    // Called without the lock: the callback may log elsewhere or even call InitLogger.
    if (cb) (*cb)(level, message);
}

}  // namespace impl
}  // namespace rtc
