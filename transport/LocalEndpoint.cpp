/*
 * Passes datagrams to a callback by direct call and lets Close wait until running callbacks have
 * finished. One atomic word holds both the closed flag (top bit) and the number of deliveries in
 * progress, so that entering and checking are a single step. Deliver raises the count and Leave
 * lowers it; Close sets the flag and sleeps on the word until the count has drained.
 */
#include "transport/LocalEndpoint.h"

#include <arpa/inet.h>
#include <spdlog/spdlog.h>

#include <exception>

#include "common/LogThrottle.h"
#include "common/Logger.h"

namespace Transport {

namespace {

// The endpoint whose callback this thread is running, so that Close from inside it does not
// wait for itself.
thread_local const LocalEndpoint* t_delivering = nullptr;

void LogCallbackFailure(uint16_t port, const char* what) {
    // One throttle serves all endpoints, so the suppressed count can include failures from other
    // ports than the one logged.
    static Common::LogThrottle throttle;
    uint64_t suppressed = 0;
    if (!throttle.Allow(suppressed)) return;
    if (auto log = Common::GetLogger(Common::kErrorLogger)) {
        log->error("LocalEndpoint[{0}] receive callback failed: {1} (suppressed: {2})", port, what,
                   suppressed);
    }
}

}  // namespace

LocalEndpoint::LocalEndpoint(const sockaddr_in& local, const sockaddr_in& peer,
                             ReceiveCallback callback)
    : local_(local),
      peer_(peer),
      callback_([cb = std::move(callback)](const uint8_t* data, size_t size,
                                           const Common::RtpHeader*) {
          // The header argument is dropped here, so Deliver needs to know only one callback type.
          cb(data, size);
      }) {}

LocalEndpoint::LocalEndpoint(const sockaddr_in& local, const sockaddr_in& peer,
                             RtpReceiveCallback callback)
    : local_(local), peer_(peer), callback_(std::move(callback)) {}

LocalEndpoint::~LocalEndpoint() = default;

bool LocalEndpoint::Deliver(const uint8_t* data, size_t size, const Common::RtpHeader* rtp) {
    // Counted in before the flag is read: Close either sees this delivery in the count or the
    // delivery sees the flag.
    if (state_.fetch_add(1, std::memory_order_acquire) & kClosed) {
        // The count was raised even though the endpoint is closed; it must be taken back, or Close
        // would wait forever.
        Leave();
        return false;
    }
    // Restores the previous marker and lowers the count on every way out. Keeping the outer value
    // matters when one endpoint's callback delivers to another.
    struct Scope {
        LocalEndpoint& self;
        const LocalEndpoint* outer = t_delivering;
        explicit Scope(LocalEndpoint& e) : self(e) { t_delivering = &e; }
        ~Scope() {
            t_delivering = outer;
            self.Leave();
        }
    } scope(*this);
    try {
        callback_(data, size, rtp);
    } catch (const std::exception& e) {
        LogCallbackFailure(ntohs(local_.sin_port), e.what());
    } catch (...) {
        LogCallbackFailure(ntohs(local_.sin_port), "unknown exception");
    }
    return true;
}

void LocalEndpoint::Leave() {
    // fetch_sub returns the value before the decrement. Only Close waits on the word, so the
    // wake-up is skipped while the flag is clear.
    if (state_.fetch_sub(1, std::memory_order_release) & kClosed) state_.notify_all();
}

void LocalEndpoint::Close() {
    // fetch_or returns the old value; adding the flag makes the local copy match what is now
    // stored, which wait compares against.
    uint32_t state = state_.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
    const uint32_t own = t_delivering == this ? 1 : 0;
    // For example, with own = 1 a state of 0x80000002 still waits for one delivery, and 0x80000001
    // ends the loop.
    while ((state & ~kClosed) > own) {
        state_.wait(state, std::memory_order_acquire);
        state = state_.load(std::memory_order_acquire);
    }
}

bool LocalEndpoint::IsOpen() const {
    return (state_.load(std::memory_order_acquire) & kClosed) == 0;
}

}  // namespace Transport
