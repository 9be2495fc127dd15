#pragma once

#include <atomic>
#include <cstddef>

namespace Processor {

// The waiting places of the password check queue, shared so that a flood of guesses cannot
// take them all. A logon from an address that has been guessing (recent failures, or another
// check of its own under way) may only take the queue's open share; the reserved places are
// left to logons from addresses that have not. So a flood of wrong passwords from many
// addresses delays the logons of others (they wait behind the queued guesses) rather than
// getting them refused. Thread-safe (lock-free).
class PasswordCheckShares {
public:
    // capacity: places in all (at least 1); reserved: those only clean addresses may take (cut
    // to capacity - 1, so that guessing addresses always have one).
    PasswordCheckShares(std::size_t capacity, std::size_t reserved);

    // Takes a place for a logon; suspect: its address has been guessing. False, with nothing
    // taken, when no place is left to it.
    bool TryTake(bool suspect);
    // Gives back a place taken (the check started, or the logon ended before it).
    void Give();

    std::size_t capacity() const { return capacity_; }
    std::size_t reserved() const { return reserved_; }
    std::size_t Taken() const { return taken_.load(std::memory_order_relaxed); }

private:
    const std::size_t capacity_;
    const std::size_t reserved_;
    std::atomic<std::size_t> taken_{0};
};

// The reserved places of a queue of the given capacity: half of them.
std::size_t password_check_reserve(std::size_t capacity);

}  // namespace Processor
