#pragma once

// How much longer the same work takes in this build: a sanitizer's runtime checks every memory
// access (ThreadSanitizer every synchronisation too), so a test's waits for the code under test
// and the deadlines it hands to that code are stretched by this factor. What a test asserts of a
// plain build stays as it is there (the factor is 1).
#include <chrono>

namespace mvtest {

#if defined(__SANITIZE_THREAD__)
inline constexpr double kSlowdown = 8.0;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr double kSlowdown = 2.5;
#else
inline constexpr double kSlowdown = 1.0;
#endif

// `d` stretched by kSlowdown, in d's own unit.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
        std::chrono::duration<double, Period>(static_cast<double>(d.count()) * kSlowdown));
}

}  // namespace mvtest
