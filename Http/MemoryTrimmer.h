#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace Http {

// Gives the heap's free memory back to the system after a burst of closed connections: a flood
// of connections (TLS handshakes above all) leaves the allocator's arenas grown, and without a
// trim the process keeps that memory for good. Each second it reads how many connections have
// closed in all; once kBurst or more have closed since the last trim and none in the last
// second (the burst is over), it trims (malloc_trim). A steady stream of closes is trimmed at
// most once each kLongestWait. Runs on a thread of its own between Start and Stop.
class MemoryTrimmer {
public:
    static constexpr std::uint64_t kBurst = 1024;
    static constexpr std::chrono::seconds kLongestWait{30};

    // closed: the connections closed so far (any thread); trim: gives memory back (malloc_trim
    // unless a test gives another).
    explicit MemoryTrimmer(std::function<std::uint64_t()> closed,
                           std::function<void()> trim = {});
    ~MemoryTrimmer();
    MemoryTrimmer(const MemoryTrimmer&) = delete;
    MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

    void Start();
    void Stop();

    // One look, as the thread makes each second: true when it trimmed.
    bool Look(std::chrono::steady_clock::time_point now);

private:
    const std::function<std::uint64_t()> closed_;
    const std::function<void()> trim_;
    std::uint64_t seen_ = 0;         // closes at the last look
    std::uint64_t trimmedAt_ = 0;    // closes at the last trim
    std::chrono::steady_clock::time_point lastTrim_{};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace Http
