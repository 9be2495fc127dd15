#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Http/PeerKey.h"
#include "common/PlaceCounter.h"
#include "common/Settings.h"

namespace Http {

// The bytes the whole process may hold in partly received HTTP request bodies and WebSocket
// messages, and the share of them one peer (PeerKey) may hold. Every body or message draws on it
// through a Hold as its bytes arrive (an announced Content-Length takes nothing before its bytes
// come); one that would pass either limit is refused, so that many slow peers together cannot
// hold more than the limit, and one peer's uploads cannot take what the others need.
//
// Bodies that anyone may send, without a token (the speed test's upload), are held tighter: they
// draw on a quarter of the budget in all (kOpenShare) and one peer on an eighth of that (never
// more than its share of the whole), and one peer has at most kOpenBodiesPerPeer of them under way
// at once, so that a few addresses cannot take the budget, nor many addresses the connection
// table, from the bodies of users who showed a token. Thread-safe.
class ReceiveBudget {
public:
    // What one body or message holds of a budget. Used on one thread; moving passes it on;
    // Reset or destruction gives everything back.
    class Hold {
    public:
        Hold() = default;
        explicit Hold(std::shared_ptr<ReceiveBudget> budget, PeerKey peer = {})
            : budget_(std::move(budget)), peer_(peer) {}
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { Reset(); }

        // Raises what is held to bytes in total (a smaller figure changes nothing). False, with
        // the hold unchanged, when the budget or the peer's share has not that much left.
        // Without a budget every request is granted.
        bool GrowTo(std::uint64_t bytes);
        // Gives back what is held and, for a body anyone may send, its place among its peer's.
        void Reset();
        std::uint64_t held() const { return held_; }

        // The body is one anyone may send: before its first byte, it takes one of its peer's
        // places for such bodies, and its bytes draw on their share too. False, with nothing
        // taken, when the peer has none free. Without a budget every body is granted.
        bool Open();

    private:
        bool open() const { return static_cast<bool>(openPlace_); }

        std::shared_ptr<ReceiveBudget> budget_;
        PeerKey peer_;
        std::uint64_t held_ = 0;
        // Taken before its bytes, given back after them (Reset releases it last).
        Common::PlaceCounter::Place openPlace_;  // a body anyone may send: its peer's place
    };

    static constexpr std::uint64_t kOpenShare = 4;  // bodies anyone may send: 1/4 of the limit
    // One peer: 1/8 of that, so that 8 peers at their share fill it.
    static constexpr std::uint64_t kOpenPeerShare = 8;
    static constexpr std::size_t kOpenBodiesPerPeer = 4;

    // perPeer: the most one peer may hold (0: no share of its own, only the limit).
    explicit ReceiveBudget(std::uint64_t limit, std::uint64_t perPeer = 0);

    std::uint64_t limit() const { return limit_; }
    std::uint64_t perPeer() const { return perPeer_; }
    std::uint64_t InUse() const;
    std::uint64_t InUseBy(const PeerKey& peer) const;
    // Bytes held by bodies anyone may send, and the most they may hold in all and per peer.
    std::uint64_t OpenInUse() const;
    std::uint64_t openLimit() const { return openLimit_; }
    std::uint64_t openPerPeer() const { return openPerPeer_; }

private:
    bool TryTake(const PeerKey& peer, std::uint64_t bytes, bool open);
    void Give(const PeerKey& peer, std::uint64_t bytes, bool open);

    const std::uint64_t limit_;
    const std::uint64_t perPeer_;
    const std::uint64_t openLimit_;
    const std::uint64_t openPerPeer_;
    mutable std::mutex mutex_;
    std::uint64_t used_ = 0;                                                // guarded by mutex_
    std::unordered_map<PeerKey, std::uint64_t, PeerKey::Hash> byPeer_;      // guarded by mutex_
    std::uint64_t openUsed_ = 0;                                            // guarded by mutex_
    std::unordered_map<PeerKey, std::uint64_t, PeerKey::Hash> openByPeer_;  // guarded by mutex_
    // The places of bodies anyone may send, kOpenBodiesPerPeer per peer.
    Common::PlaceCounter openPlaces_;
};

constexpr std::uint64_t kDefaultReceiveBudgetMiB =
    static_cast<std::uint64_t>(Common::Settings::kReceiveBufferMiB.def);
constexpr std::uint64_t kDefaultReceiveBudgetPerAddressMiB =
    static_cast<std::uint64_t>(Common::Settings::kReceiveBufferPerAddressMiB.def);

// The budget in bytes for the setting ReceiveBufferMiB (0 or less: the default).
std::uint64_t receive_budget_bytes(int configuredMiB);
// One peer's share in bytes for the setting ReceiveBufferPerAddressMiB (less than 0: the
// default; 0: none of its own) under a budget of budgetBytes (a larger share is cut down to it).
std::uint64_t receive_budget_per_address_bytes(int configuredMiB, std::uint64_t budgetBytes);

}  // namespace Http
