#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/LogThrottle.h"

namespace Common {

// A LogThrottle for each source of a line that outside input triggers (a connection, a session,
// a worker link, a partner), so that one noisy source neither floods the log nor silences the
// lines of the others: each source gets `burst` lines per `interval`, and the first line it is
// let write after a held-back stretch reports how many were held. At most kMaxSources sources
// are followed at a time; when that many are active within one window, the rest share one
// throttle. Built without figures, it reads the process-wide ones (SetSourceDefaults: the
// logging settings). Thread-safe; for error paths only (it takes a mutex).
class SourceLogThrottle {
public:
    static constexpr std::size_t kMaxSources = 1024;
    static constexpr uint32_t kDefaultBurst = 10;
    static constexpr std::chrono::seconds kDefaultInterval{10};

    SourceLogThrottle() = default;
    SourceLogThrottle(std::chrono::steady_clock::duration interval, uint32_t burst,
                      const TimeSource* time = nullptr)
        : interval_(interval), burst_(burst), time_(time) {}

    // The figures of every throttle built without its own (from the settings at start-up).
    static void SetSourceDefaults(std::chrono::steady_clock::duration interval, uint32_t burst) {
        default_interval_.store(interval.count(), std::memory_order_relaxed);
        default_burst_.store(burst, std::memory_order_relaxed);
    }

    // True when a line of `source` may be written now; `suppressed` receives how many of its
    // lines were held back since its last allowed one.
    bool Allow(uint64_t source, uint64_t& suppressed) {
        const TimeSource* time = time_ ? time_ : LogThrottle::SharedTimeSource();
        const auto now = time ? time->Now() : std::chrono::steady_clock::now();
        const auto interval = interval_ ? *interval_
                                        : std::chrono::steady_clock::duration(
                                              default_interval_.load(std::memory_order_relaxed));
        const uint32_t burst = burst_ ? *burst_ : default_burst_.load(std::memory_order_relaxed);
        std::lock_guard lock(mutex_);
        auto it = windows_.find(source);
        if (it == windows_.end()) {
            if (windows_.size() >= kMaxSources) Sweep(now, interval);
            if (windows_.size() >= kMaxSources)
                return Window::Allow(overflow_, now, interval, burst, suppressed);
            it = windows_.emplace(source, Window{}).first;
        }
        return Window::Allow(it->second, now, interval, burst, suppressed);
    }

private:
    struct Window {
        std::chrono::steady_clock::time_point start{};
        uint32_t used = 0;
        uint64_t held = 0;

        static bool Allow(Window& w, std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::duration interval, uint32_t burst,
                          uint64_t& suppressed) {
            if (now - w.start >= interval) {
                w.start = now;
                w.used = 0;
            }
            if (w.used >= burst) {
                ++w.held;
                return false;
            }
            ++w.used;
            suppressed = w.held;
            w.held = 0;
            return true;
        }
    };

    // Forgets the sources whose window has passed (what they held back goes unreported).
    void Sweep(std::chrono::steady_clock::time_point now,
               std::chrono::steady_clock::duration interval) {
        for (auto it = windows_.begin(); it != windows_.end();) {
            it = now - it->second.start >= interval ? windows_.erase(it) : std::next(it);
        }
    }

    static inline std::atomic<std::chrono::steady_clock::rep> default_interval_{
        std::chrono::steady_clock::duration(kDefaultInterval).count()};
    static inline std::atomic<uint32_t> default_burst_{kDefaultBurst};
    const std::optional<std::chrono::steady_clock::duration> interval_{};
    const std::optional<uint32_t> burst_{};
    const TimeSource* const time_ = nullptr;  // the shared one (or steady_clock) when null
    std::mutex mutex_;
    std::unordered_map<uint64_t, Window> windows_;  // guarded by mutex_
    Window overflow_;                               // guarded by mutex_
};

}  // namespace Common
