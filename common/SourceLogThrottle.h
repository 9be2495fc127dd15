#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/LogThrottle.h"

namespace Common {

// A LogThrottle for each source of a line that outside input triggers (a connection, a session,
// a worker link, a partner), so that one noisy source neither floods the log nor silences the
// lines of the others: each source gets `burst` lines per `interval`, and the first line it is
// let write after a held-back stretch reports how many were held. At most kMaxSources sources
// are followed at a time; when that many are active within one window, the rest share one
// throttle. Built without figures, it reads the process-wide ones (SetSourceDefaults: the
// logging settings). The shared throttles (Shared, SharedInfo) also cap all their sources
// together at a number of lines a second (kGlobalLinesPerSecond unless the settings give
// another), so that many sources cannot flood the log either.
// Thread-safe; for error paths only (it takes a mutex).
class SourceLogThrottle {
public:
    static constexpr std::size_t kMaxSources = 1024;
    static constexpr uint32_t kDefaultBurst = 10;
    static constexpr std::chrono::seconds kDefaultInterval{10};
    // Lines of every source together in one second, whatever the per-source figures (the
    // default of the setting).
    static constexpr uint32_t kGlobalLinesPerSecond = 100;

    // The one throttle that every line a peer's input triggers goes through (refusals of client
    // commands, "not found" lines, malformed requests), keyed by the peer's address
    // (AddressSourceKey), so that one address has one budget however many lines, files and
    // connections it reaches.
    static SourceLogThrottle& Shared() {
        static SourceLogThrottle throttle(kCappedInAll);
        return throttle;
    }

    // The same for the info lines of a peer's connections and sessions (upgraded, accepted,
    // closed, logged on and off), with a budget of their own per address and in all: a peer's
    // ordinary lines never use up the budget its refusals are logged in, and at whatever level
    // the log is written, one address adds at most `burst` of them per window.
    static SourceLogThrottle& SharedInfo() {
        static SourceLogThrottle throttle(kCappedInAll);
        return throttle;
    }

    SourceLogThrottle() = default;
    SourceLogThrottle(std::chrono::steady_clock::duration interval, uint32_t burst,
                      const TimeSource* time = nullptr)
        : interval_(interval), burst_(burst), time_(time) {}

    // The figures of every throttle built without its own, and the cap in all of the shared
    // ones (from the settings at start-up).
    static void SetSourceDefaults(std::chrono::steady_clock::duration interval, uint32_t burst,
                                  uint32_t linesPerSecond = kGlobalLinesPerSecond) {
        default_interval_.store(interval.count(), std::memory_order_relaxed);
        default_burst_.store(burst, std::memory_order_relaxed);
        default_total_.store(linesPerSecond, std::memory_order_relaxed);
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
        Window* w = &overflow_;
        if (it == windows_.end()) {
            if (windows_.size() >= kMaxSources) Sweep(now, interval);
            if (windows_.size() < kMaxSources) w = &windows_.emplace(source, Window{}).first->second;
        } else {
            w = &it->second;
        }
        uint64_t held = 0;
        if (!Window::Allow(*w, now, interval, burst, held)) return false;
        if (!TotalAllow(now)) {
            w->held = held + 1;  // reported with the source's next line
            return false;
        }
        suppressed = held;
        return true;
    }


private:
    struct Window {
        std::chrono::steady_clock::time_point start{};
        uint32_t used = 0;
        uint64_t held = 0;

        static bool Allow(Window& w, std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::duration interval, uint32_t burst,
                          uint64_t& suppressed) {
            // A clock set back (a test's) opens a new window too.
            if (now - w.start >= interval || now < w.start) {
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

    struct CappedInAll {};
    static constexpr CappedInAll kCappedInAll{};
    explicit SourceLogThrottle(CappedInAll) : cappedInAll_(true) {}

    // The one-second window of all sources together (always true without a total cap). Called
    // under mutex_.
    bool TotalAllow(std::chrono::steady_clock::time_point now) {
        if (!cappedInAll_) return true;
        const uint32_t totalPerSecond = default_total_.load(std::memory_order_relaxed);
        if (now - totalStart_ >= std::chrono::seconds(1) || now < totalStart_) {
            totalStart_ = now;
            totalUsed_ = 0;
        }
        if (totalUsed_ >= totalPerSecond) return false;
        ++totalUsed_;
        return true;
    }
    static inline std::atomic<std::chrono::steady_clock::rep> default_interval_{
        std::chrono::steady_clock::duration(kDefaultInterval).count()};
    static inline std::atomic<uint32_t> default_burst_{kDefaultBurst};
    static inline std::atomic<uint32_t> default_total_{kGlobalLinesPerSecond};
    const std::optional<std::chrono::steady_clock::duration> interval_{};
    const std::optional<uint32_t> burst_{};
    const TimeSource* const time_ = nullptr;  // the shared one (or steady_clock) when null
    const bool cappedInAll_ = false;  // lines of all sources a second are capped (default_total_)
    std::mutex mutex_;
    std::unordered_map<uint64_t, Window> windows_;  // guarded by mutex_
    Window overflow_;                               // guarded by mutex_
    std::chrono::steady_clock::time_point totalStart_{};  // guarded by mutex_
    uint32_t totalUsed_ = 0;                              // guarded by mutex_
};

// The key of a peer known by its address text (as the sockets give it: IPv4, IPv6, or IPv4
// mapped into IPv6): an IPv4 address and its mapped form share one key, and the addresses of one
// IPv6 /64 share one key (one host usually holds the whole /64). Text that is no address is
// keyed by its own hash.
uint64_t AddressSourceKey(std::string_view address);

}  // namespace Common
