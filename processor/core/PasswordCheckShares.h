#pragma once

#include <atomic>
#include <cstddef>

namespace Processor {

// The waiting places of the password check queue, shared so that no flood of one kind of check
// can take them all.
//
// Logons have places of their own. A logon from an address that has been guessing (recent
// failures, or another check of its own under way) may only take the open share of them; the
// reserved places are left to logons from addresses that have not. So a flood of wrong
// passwords from many addresses delays the logons of others (they wait behind the queued
// guesses) rather than getting them refused.
//
// The requests of logged-on users that check or hash a password (joining a group by its
// password, a profile edit, an account registered from a client) wait in a share of their own
// beside the logons' places: a flood of them is refused within that share and never takes a
// place a logon needs. What one user may have under way within it is bounded by the caller
// (the guesses a user and an address may have checked, the profile edits of a minute).
//
// Thread-safe (lock-free).
class PasswordCheckShares {
public:
    // capacity: the logons' places (at least 1); reserved: those only clean addresses may take
    // (cut to capacity - 1, so that guessing addresses always have one); requests: the places
    // of the users' requests.
    PasswordCheckShares(std::size_t capacity, std::size_t reserved, std::size_t requests);

    // Takes a place for a logon; suspect: its address has been guessing. False, with nothing
    // taken, when no place is left to it.
    bool TryTake(bool suspect);
    // Gives back a place taken (the check started, or the logon ended before it).
    void Give();

    // Takes a place for a user's request; false, with nothing taken, when the share is full.
    bool TryTakeRequest();
    // Gives back a request's place (its check started, or it was dropped).
    void GiveRequest();

    std::size_t capacity() const { return capacity_; }
    std::size_t reserved() const { return reserved_; }
    std::size_t requests() const { return requests_; }
    // Every place: what the queue itself must hold.
    std::size_t places() const { return capacity_ + requests_; }
    std::size_t Taken() const { return taken_.load(std::memory_order_relaxed); }
    std::size_t RequestsTaken() const { return requestsTaken_.load(std::memory_order_relaxed); }

private:
    static bool TakeBelow(std::atomic<std::size_t>& taken, std::size_t limit);

    const std::size_t capacity_;
    const std::size_t reserved_;
    const std::size_t requests_;
    std::atomic<std::size_t> taken_{0};
    std::atomic<std::size_t> requestsTaken_{0};
};

// The reserved places of a queue of the given capacity: half of them.
std::size_t password_check_reserve(std::size_t capacity);
// The places of the users' requests beside logon places of the given capacity: a quarter of
// their number, at least 1.
std::size_t password_check_request_places(std::size_t capacity);

}  // namespace Processor
