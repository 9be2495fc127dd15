#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "security/InterfaceType.h"

namespace spdlog {
class logger;
}

namespace Security {

enum class BanStatus : int32_t { Banned = 1, Protected = 2 };

std::string_view toString(InterfaceType type);
std::string_view toString(BanStatus status);

// Keeps peers that keep failing to log on away: five failures of one (address, entry point)
// pair within five minutes ban the pair until it is unbanned. Bans live in memory for the
// checks and in security.db so that they survive restarts. A protected pair is exempt.
//
// Checks that take long (a password verification) are counted while they run: a pair gets
// no more checks under way than it has failures left before the ban, so a burst of concurrent
// guesses cannot get more guesses checked than sequential ones would.
//
// Addresses are compared in their normal form: an IPv4-mapped IPv6 address counts as the
// IPv4 address, IPv6 text is compressed and lower-case, and brackets are dropped; anything
// that is no IP address is taken as it stands.
//
// Every operation may be called from any thread; one mutex guards both lists. Database
// failures are logged and not reported to the caller.
class Fail2Ban {
public:
    struct Record {
        int64_t dt = 0;  // seconds since the epoch
        std::string address;
        InterfaceType interface_type = InterfaceType::ClientApplication;
        BanStatus status = BanStatus::Banned;
    };

    static constexpr int64_t kFailureWindowSeconds = 300;
    static constexpr size_t kFailuresToBan = 5;
    static constexpr size_t kMaxFailures = 4096;
    static constexpr std::string_view kDbVersion = "2.2.250525";

    Fail2Ban();
    ~Fail2Ban();
    Fail2Ban(const Fail2Ban&) = delete;
    Fail2Ban& operator=(const Fail2Ban&) = delete;

    // Called once on the start-up thread before any other thread uses the object. With
    // enabled false no file is touched and every check answers "not banned".
    void Start(std::string_view dbPath, bool enabled);
    void Stop();

    bool CheckBanned(std::string_view address, InterfaceType type) const;
    void AddFail(std::string_view address, InterfaceType type);

    // Before a credential check whose outcome is not known at once. False when the pair is
    // banned, or when its failures within the window plus its attempts still under way reach
    // kFailuresToBan: the caller then answers as for a ban, without checking. True takes one
    // pending slot of the pair (a protected pair, or a disabled object, is never refused);
    // every true is matched by exactly one EndAttempt, which gives the slot back and, when the
    // check failed, records the failure as AddFail does, in the same step.
    bool TryBeginAttempt(std::string_view address, InterfaceType type);
    void EndAttempt(std::string_view address, InterfaceType type, bool failed);
    // The pair's failures within the window plus its attempts under way (those begun by
    // TryBeginAttempt and not yet ended); 0 for a disabled object. Tells a peer that has been
    // guessing from one that has not.
    size_t FailuresAndAttempts(std::string_view address, InterfaceType type) const;
    void Unban(std::string_view address, InterfaceType type);
    void Protect(std::string_view address, InterfaceType type);
    // Removes the protection record of the pair; a pair that is banned stays banned and a pair
    // that was neither stays unbanned.
    void Unprotect(std::string_view address, InterfaceType type);

    // The time source (seconds since the epoch); tests set a fake one before Start.
    void SetClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

    // The normal form under which addresses are counted, banned and stored.
    static std::string NormalizeAddress(std::string_view address);

private:
    using Pair = std::pair<std::string, InterfaceType>;

    // Appends a failure of the pair unless it is protected; false when nothing was recorded.
    // Caller holds mutex.
    bool RecordFailure(const std::string& address, InterfaceType type);
    // Failures of the pair within the window. Caller holds mutex.
    size_t CountFailures(const std::string& address, InterfaceType type) const;
    void MakeBanIfReady(const std::string& address, InterfaceType type);
    void Ban(const std::string& address, InterfaceType type);
    bool UpdateDB();
    // Reads every stored ban into memory; false (logged) when the table could not be read.
    bool LoadBans();
    int64_t Now() const { return clock_(); }
    // Index of the first ban-list record of the pair, or -1. Caller holds mutex.
    long FindRecord(const std::string& address, InterfaceType type) const;
    // Drops the pair's record (with onlyProtected, only a protection record) from the ban list
    // and security.db. False when there was none to drop. Takes mutex.
    bool RemoveRecord(const std::string& address, InterfaceType type, bool onlyProtected);

    std::string db_path;
    bool enabled = false;
    mutable std::mutex mutex;
    std::deque<Record> failures;      // guarded by mutex
    std::vector<Record> ban_records;  // guarded by mutex
    // Attempts begun and not yet ended, per pair; a pair is present only while it has some.
    std::map<Pair, size_t> pending;  // guarded by mutex
    std::function<int64_t()> clock_;
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
};

}  // namespace Security
