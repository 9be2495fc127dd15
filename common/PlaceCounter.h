#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/PeerKey.h"

namespace Common {

class TimeSource;

// Places in a shared resource that outside peers take (connections, TLS handshakes, bodies in
// progress, sign-on negotiations), counted in total and per peer (PeerKey). Each holder keeps one
// Place; moving passes it on, and its destruction (or Release) gives it back.
//
// Every bound makes room. A holder that has shown no progress says so with GiveWayFrom, naming
// from when it may give way and how (an action that ends the holder). Once the count has passed
// makeRoomFrom (the total unless set lower), every newcomer that is taken makes the place that
// has waited longest without progress give way: the place stops waiting and its action is called
// once, on the newcomer's thread and with no lock held. The place that gave way is free at once
// when freeOnGiveWay is set (what it holds goes with its holder's end, soon after); otherwise it
// counts until its holder gives it back, and at the total a newcomer is still taken while a place
// is there to give way (the count may run over the total by the overrun until those ends are
// done; one refused past it still makes a place give way, for the next). Without such a place a
// newcomer at the total is refused, and at its key's bound it is refused whatever the others do.
//
// Thread-safe. The counter's state lives as long as its last place.
class PlaceCounter {
    struct State;

public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kAtTotal = SIZE_MAX;

    struct Limits {
        std::size_t total = 0;   // 0: no bound in total
        std::size_t perKey = 0;  // 0: no bound per key
        // Places held past which every newcomer makes room.
        std::size_t makeRoomFrom = kAtTotal;
        std::size_t overrun = 1;     // past the total while places that gave way end
        bool freeOnGiveWay = false;  // a place is free once it has given way
    };

    enum class Outcome { kTaken, kTotalFull, kKeyFull };

    class Place {
    public:
        Place() = default;
        Place(Place&& other) noexcept;
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { Release(); }

        explicit operator bool() const { return state_ != nullptr; }
        const PeerKey& key() const { return key_; }
        void Release();

        // The holder shows no progress: from `from` on the place may give way through giveWay
        // (see the class comment). Replaces an earlier wait and its action.
        void GiveWayFrom(Clock::time_point from, std::function<void()> giveWay);
        // The same wait goes on under another action, keeping its order; a place that was not
        // waiting waits from now. False when the place has given way already: its holder must
        // end itself.
        bool HandOver(std::function<void()> giveWay);
        // The holder made progress: the place no longer gives way (one that has given way
        // already stays gone).
        void Progressed();
        // The wait goes on from a later time (progress that bought the holder time), keeping
        // its action; nothing when the place is not waiting (or has given way meanwhile).
        void WaitFrom(Clock::time_point from);
        // Whether the place waits to give way now (as far as this holder knows).
        bool waiting() const { return wait_ != 0; }
        // From when the place may give way (meaningful while waiting).
        Clock::time_point from() const { return from_; }
        // The counter's clock (steady_clock for a default-built place).
        Clock::time_point Now() const;

    private:
        friend class PlaceCounter;
        Place(std::shared_ptr<State> state, PeerKey key) : state_(std::move(state)), key_(key) {}

        std::shared_ptr<State> state_;
        PeerKey key_{};
        Clock::time_point from_{};
        std::uint64_t wait_ = 0;  // the place among those that may give way; 0: none
    };

    // time: where the counter reads the clock (steady_clock when null); it must outlive the
    // counter and its places.
    PlaceCounter();  // no bounds
    explicit PlaceCounter(Limits limits, const TimeSource* time = nullptr);
    ~PlaceCounter();

    // New limits for the newcomers from now on; places held stay.
    void SetLimits(Limits limits);
    Limits limits() const;

    // Takes a place for key: kTaken fills place (giving back what it held); otherwise place is
    // left as it was and the answer names the bound that is reached.
    Outcome TryTake(const PeerKey& key, Place& place);

    std::size_t Held() const;
    std::size_t HeldBy(const PeerKey& key) const;
    // Places that may give way (or will, once their time comes).
    std::size_t Waiting() const;
    // Places made to give way, and places given back, since the start.
    std::uint64_t GaveWay() const;
    std::uint64_t Released() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace Common
