#include "rtc/Global.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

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
    if (impl::MainLoop::OnAnyLoop()) return;
    std::vector<std::future<void>> done;
    impl::MainLoop::ForEachStarted([&](impl::MainLoop& loop) {
        auto promise = std::make_shared<std::promise<void>>();
        done.push_back(promise->get_future());
        loop.post([promise] { promise->set_value(); });
    });
    for (auto& f : done) f.wait();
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
