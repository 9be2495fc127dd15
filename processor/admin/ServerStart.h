#pragma once

#include <chrono>

namespace Processor {

// The moment the process started, recorded once while the program loads and never written
// afterwards: the wall-clock time for the administration dashboard's start time, the monotonic
// time for its uptime.
extern const std::chrono::system_clock::time_point ServerStartedAtSystem;
extern const std::chrono::steady_clock::time_point ServerStartedAtSteady;

}  // namespace Processor
