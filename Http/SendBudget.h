#pragma once

#include <atomic>
#include <cstdint>

#include "common/Settings.h"

namespace Http {

// The bytes that WebSocket sessions hold queued for their peers, across the process, beyond the
// first kOwnBytes of each session (a session's small replies and notices never touch it). A
// large reply to a peer that does not read stays queued until the slow-consumer rules end the
// session; this bounds what many such sessions hold together.
//
// Over the limit a session is held to an equal share of it among the sessions that draw on it:
// a message that would take it past its share is refused (the session is then dropped as a slow
// consumer), while a session holding less is still served. So a few sessions that stop reading
// cannot make every other session's large reply fail, and all of them together hold about the
// limit (each past it by less than one share and one message).
//
// Lock-free and thread-safe; a session draws through its WsWriteQueue.
class SendBudget {
public:
    // What a session holds of its own before it draws on the budget.
    static constexpr std::uint64_t kOwnBytes = 65536;

    // The front end's budget, whose limit the server sets at start (none until then).
    static SendBudget& Shared();

    // limit: bytes in all (0: no limit).
    explicit SendBudget(std::uint64_t limit = 0) : limit_(limit) {}
    SendBudget(const SendBudget&) = delete;
    SendBudget& operator=(const SendBudget&) = delete;

    void SetLimit(std::uint64_t limit) { limit_.store(limit, std::memory_order_relaxed); }
    std::uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
    std::uint64_t InUse() const { return used_.load(std::memory_order_relaxed); }
    // Sessions that draw on the budget now.
    std::uint64_t Holders() const { return holders_.load(std::memory_order_relaxed); }

    // A session that draws `held` bytes asks for `more`: true when they are taken; false, with
    // nothing taken, when they would pass the limit and the session's equal share of it.
    bool TryTake(std::uint64_t held, std::uint64_t more);
    // A session that drew `held` bytes gives `less` of them back.
    void Give(std::uint64_t held, std::uint64_t less);

private:
    std::atomic<std::uint64_t> limit_;
    std::atomic<std::uint64_t> used_{0};
    std::atomic<std::uint64_t> holders_{0};
};

constexpr std::uint64_t kDefaultSendBudgetMiB =
    static_cast<std::uint64_t>(Common::Settings::kSendBufferMiB.def);

// The budget in bytes for the setting SendBufferMiB (less than 0: the default; 0: no limit).
std::uint64_t send_budget_bytes(int configuredMiB);

}  // namespace Http
