#pragma once

// Pulls in spdlog: include it from .cpp files only.
#include <spdlog/spdlog.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "common/SourceLogThrottle.h"

namespace Common {

// The key of a source known by its object (a session, a connection, a worker link).
inline uint64_t SourceKey(const void* source) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(source));
}

// The key of a source known by its name (an address, a room's tag).
inline uint64_t SourceKey(std::string_view name) { return std::hash<std::string_view>{}(name); }

// Writes a line that outside input triggers when `throttle` lets `source` write one now; the
// first line after some were held back ends in "(suppressed: N)". A level the logger does not
// write costs the source nothing.
template <typename... Args>
void LogFromSource(SourceLogThrottle& throttle, uint64_t source, spdlog::logger& log,
                   spdlog::level::level_enum level, fmt::format_string<Args...> format,
                   Args&&... args) {
    uint64_t suppressed = 0;
    if (!log.should_log(level) || !throttle.Allow(source, suppressed)) return;
    if (suppressed == 0) return log.log(level, format, std::forward<Args>(args)...);
    log.log(level, "{} (suppressed: {})", fmt::format(format, std::forward<Args>(args)...),
            suppressed);
}

}  // namespace Common
