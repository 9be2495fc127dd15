#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class IWSSession;

namespace Processor {

// The device ids and SSRCs the server issued to each session ("device_params"), so that a
// session can announce, and use as a renderer, only identifiers that are its own. Keyed by the
// session itself (its shared ownership, held weakly), never by its address: a session made later
// at the address of one that is gone starts with nothing. The core forgets a session when it
// logs out, and hands a stale session's issues to the session that restores it.
//
// Thread-safe (one mutex per call). Each session keeps at most kMaxPerSession issues: a new one
// evicts the oldest that was never announced, and is refused when all are announced devices.
class IssuedMedia {
public:
    using Session = std::shared_ptr<IWSSession>;
    static constexpr size_t kMaxPerSession = 64;

    // Records the pair; false when the session's issues are all announced devices.
    bool Issue(const Session& session, uint32_t deviceId, uint32_t ssrc);
    // True when the pair was issued to the session; it is then an announced device.
    bool Claim(const Session& session, uint32_t deviceId, uint32_t ssrc);
    // True when the SSRC was issued to the session with a device id never announced; the issue
    // is used up (the SSRC becomes a receiver SSRC of the session).
    bool TakeSsrc(const Session& session, uint32_t ssrc);
    // Drops the device's issue.
    void Release(const Session& session, uint32_t deviceId);
    void Forget(const Session& session);
    // The issues of `from` become those of `to` (a stale session restored on a new connection
    // keeps its devices); `from` has none afterwards.
    void Move(const Session& from, const Session& to);
    // The sessions that have an entry, gone ones not yet swept included.
    size_t SessionsHeld();

private:
    struct Issue_ {
        uint32_t deviceId;
        uint32_t ssrc;
        bool announced;
    };
    using Key = std::weak_ptr<IWSSession>;
    std::mutex mutex_;
    std::map<Key, std::vector<Issue_>, std::owner_less<Key>> issues_;  // guarded by mutex_
    // Entries of sessions gone without being forgotten are swept once the map has doubled
    // since the last sweep: a scan of the map every so many new sessions, not one each.
    static constexpr size_t kFirstSweep = 64;
    size_t sweepAt_ = kFirstSweep;  // guarded by mutex_
};

}  // namespace Processor
