/*
 * Turns connection events into places of a PlaceCounter, which does the counting, ordering and
 * closing; this code chooses the time from which each connection may give way. TryAcquire fills a
 * Slot, and the session then calls AwaitHeader, HeaderArrived, AwaitBody, BodyProgress or Linger
 * on it as its state changes. An earlier time means an earlier turn to be closed. The two free
 * functions at the end derive the limits from the descriptor limit and the settings.
 */
#include "Http/ConnectionLimiter.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <utility>

namespace Http {

namespace {
// How much a body's credit must have grown before its place in the order is moved: a body in
// progress takes the limiter's lock about once a second, not once per read.
constexpr ConnectionLimiter::Clock::duration kBodyPlaceStep = std::chrono::seconds(1);
}  // namespace

// place_ moves while logonTimeout_ and credit_ are copied, so a session that takes over the slot
// keeps the credit its body has earned.
ConnectionLimiter::Slot::Slot(Slot&& other) noexcept = default;
ConnectionLimiter::Slot& ConnectionLimiter::Slot::operator=(Slot&& other) noexcept = default;
ConnectionLimiter::Slot::~Slot() = default;

std::chrono::seconds ConnectionLimiter::Slot::logonTimeout() const { return logonTimeout_; }

void ConnectionLimiter::Slot::AwaitHeader(std::function<void()> close) {
    if (!place_) return;
    place_.GiveWayFrom(place_.Now(), std::move(close));
}

bool ConnectionLimiter::Slot::HandOver(std::function<void()> close) {
    return place_.HandOver(std::move(close));
}

void ConnectionLimiter::Slot::HeaderArrived() { place_.Progressed(); }

void ConnectionLimiter::Slot::AwaitBody(std::function<void()> close) {
    if (!place_) return;
    // Starting from now drops what an earlier request on the same connection left in credit_,
    // which could otherwise lie up to kBodyProgressHold ahead.
    credit_ = place_.Now();
    place_.GiveWayFrom(credit_, std::move(close));
}

void ConnectionLimiter::Slot::Linger(std::function<void()> close) {
    // The clock's epoch sorts before the current times that the other waits start from.
    place_.GiveWayFrom(Clock::time_point{}, std::move(close));
}

void ConnectionLimiter::Slot::BodyProgress(std::size_t bytes) {
    if (!place_.waiting() || bytes == 0) return;
    const Clock::time_point now = place_.Now();
    // A body read is at most a few MiB: the product stays far inside the clock's range.
    const auto bought = kBodyByteCredit * static_cast<Clock::rep>(bytes);
    // Credit that ran out counts from now, not as a debt: 2000 bytes after a long stall give now +
    // 2 s, and 10000 bytes are capped at now + 5 s.
    credit_ = std::min(now + kBodyProgressHold, std::max(credit_, now) + bought);
    if (credit_ < place_.from() + kBodyPlaceStep) return;
    place_.WaitFrom(credit_);
}

// A total of 1000 gives 900 and 5 gives 4; a total of 1 gives 0, so even the first admission is
// past the threshold.
std::size_t ConnectionLimiter::EvictionThreshold(std::size_t total) {
    const std::size_t margin = std::max<std::size_t>(total / 10, 1);
    return total > margin ? total - margin : 0;
}

namespace {

Common::PlaceCounter::Limits PlacesFor(const ConnectionLimiter::Limits& limits) {
    const std::size_t threshold = ConnectionLimiter::EvictionThreshold(limits.total);
    return {limits.total, limits.perAddress, threshold, limits.total - threshold};
}

}  // namespace

// places_ is built from the clamped limits_, not from the argument, so limits_ must stay declared
// before it.
ConnectionLimiter::ConnectionLimiter(Limits limits, const Common::TimeSource* time)
    : limits_{std::max<std::size_t>(limits.total, 1), limits.perAddress,
              std::max(limits.logonTimeout, std::chrono::seconds(1))},
      places_(PlacesFor(limits_), time) {}

ConnectionLimiter::~ConnectionLimiter() = default;

ConnectionLimiter::Admission ConnectionLimiter::TryAcquire(const boost::asio::ip::address& peer,
                                                           Slot& slot) {
    Common::PlaceCounter::Place place;
    switch (places_.TryTake(PeerKey::Of(peer), place)) {
        case Common::PlaceCounter::Outcome::kTotalFull:
            return Admission::kTotalFull;
        case Common::PlaceCounter::Outcome::kKeyFull:
            return Admission::kAddressFull;
        case Common::PlaceCounter::Outcome::kTaken:
            break;
    }
    // Reached only once a place is taken: a refusal leaves the caller's slot untouched. The fresh
    // Slot also resets credit_.
    slot = Slot();
    slot.place_ = std::move(place);
    slot.logonTimeout_ = limits_.logonTimeout;
    return Admission::kAdmitted;
}

std::size_t ConnectionLimiter::Open() const { return places_.Held(); }

std::size_t ConnectionLimiter::OpenFrom(const boost::asio::ip::address& peer) const {
    return places_.HeldBy(PeerKey::Of(peer));
}

std::size_t ConnectionLimiter::Waiting() const { return places_.Waiting(); }

std::uint64_t ConnectionLimiter::Closed() const { return places_.Released(); }

std::uint64_t ConnectionLimiter::Evicted() const { return places_.GaveWay(); }

// A limit of 65536 keeps back 6553, 1024 keeps back 256, and 300 keeps back 150.
std::uint64_t descriptor_headroom(std::uint64_t descriptorLimit) {
    constexpr std::uint64_t kMinHeadroom = 256;
    return std::max(descriptorLimit / 10, std::min(kMinHeadroom, descriptorLimit / 2));
}

ConnectionLimiter::Limits connection_limits(std::uint64_t descriptorLimit, int configuredTotal,
                                            int configuredPerAddress, int configuredLogonTimeout) {
    // With 1024 descriptors the ceiling is 768, so a configured 2000 becomes 768 and 500 stays.
    // The floor of 1 covers a descriptor limit of 0.
    const std::uint64_t ceiling =
        std::max<std::uint64_t>(descriptorLimit - descriptor_headroom(descriptorLimit), 1);
    ConnectionLimiter::Limits limits;
    limits.total = static_cast<std::size_t>(
        configuredTotal <= 0 ? ceiling
                             : std::min(ceiling, static_cast<std::uint64_t>(configuredTotal)));
    limits.perAddress = configuredPerAddress < 0 ? kDefaultConnectionsPerAddress
                                                 : static_cast<std::size_t>(configuredPerAddress);
    limits.logonTimeout = configuredLogonTimeout < 1 ? kDefaultWsLogonTimeout
                                                     : std::chrono::seconds(configuredLogonTimeout);
    return limits;
}

}  // namespace Http
