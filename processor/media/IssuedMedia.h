#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

class IWSSession;

namespace Processor {

// The device ids and SSRCs the server issued to each session ("device_params"), so that a
// session can announce, and use as a renderer, only identifiers that are its own. Keyed by the
// session object; the core forgets a session when it logs out.
//
// Thread-safe (one mutex per call). Each session keeps at most kMaxPerSession issues: a new one
// evicts the oldest that was never announced, and is refused when all are announced devices.
class IssuedMedia {
public:
    static constexpr size_t kMaxPerSession = 64;

    // Records the pair; false when the session's issues are all announced devices.
    bool Issue(const IWSSession* session, uint32_t deviceId, uint32_t ssrc);
    // True when the pair was issued to the session; it is then an announced device.
    bool Claim(const IWSSession* session, uint32_t deviceId, uint32_t ssrc);
    // True when the SSRC was issued to the session with a device id never announced; the issue
    // is used up (the SSRC becomes a receiver SSRC of the session).
    bool TakeSsrc(const IWSSession* session, uint32_t ssrc);
    // Drops the device's issue.
    void Release(const IWSSession* session, uint32_t deviceId);
    void Forget(const IWSSession* session);

private:
    struct Issue_ {
        uint32_t deviceId;
        uint32_t ssrc;
        bool announced;
    };
    std::mutex mutex_;
    std::unordered_map<const IWSSession*, std::vector<Issue_>> issues_;  // guarded by mutex_
};

}  // namespace Processor
