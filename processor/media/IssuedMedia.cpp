/*
 * Keeps, per session, the list of device id and SSRC pairs handed out to it. A pair starts
 * unannounced in Issue; Claim then marks it announced, or TakeSsrc consumes it, so one pair serves
 * as a device or as a receiver SSRC, not both. Lists stay in order of issue, which is how the
 * oldest entry is found. Every method takes the same mutex for its whole run.
 */
#include "processor/media/IssuedMedia.h"

#include <algorithm>
#include <iterator>

namespace Processor {

bool IssuedMedia::Issue(const Session& session, uint32_t deviceId, uint32_t ssrc) {
    std::lock_guard lock(mutex_);
    auto [at, added] = issues_.try_emplace(Key(session));
    // The first sweep comes with the 65th entry. If 25 entries survive it, the next threshold
    // stays 64; if all 65 do, it becomes 130.
    if (added && issues_.size() > sweepAt_) {
        // A session that is gone without being forgotten keeps nothing here (its entry no
        // longer matches any live session, so it only takes room until this sweep).
        std::erase_if(issues_, [](const auto& entry) { return entry.first.expired(); });
        sweepAt_ = std::max(kFirstSweep, 2 * issues_.size());
        at = issues_.find(Key(session));
    }
    auto& list = at->second;
    if (list.size() >= kMaxPerSession) {
        auto oldest =
            std::find_if(list.begin(), list.end(), [](const Issue_& i) { return !i.announced; });
        if (oldest == list.end()) return false;
        list.erase(oldest);
    }
    list.push_back({deviceId, ssrc, false});
    return true;
}

bool IssuedMedia::Claim(const Session& session, uint32_t deviceId, uint32_t ssrc) {
    std::lock_guard lock(mutex_);
    auto it = issues_.find(Key(session));
    if (it == issues_.end()) return false;
    for (Issue_& i : it->second) {
        if (i.deviceId == deviceId && i.ssrc == ssrc) {
            // The mark shields the pair from eviction and from TakeSsrc. Claiming it again
            // succeeds too.
            i.announced = true;
            return true;
        }
    }
    return false;
}

bool IssuedMedia::TakeSsrc(const Session& session, uint32_t ssrc) {
    std::lock_guard lock(mutex_);
    auto it = issues_.find(Key(session));
    if (it == issues_.end()) return false;
    auto& list = it->second;
    auto found = std::find_if(list.begin(), list.end(),
                              [ssrc](const Issue_& i) { return !i.announced && i.ssrc == ssrc; });
    if (found == list.end()) return false;
    list.erase(found);
    return true;
}

void IssuedMedia::Release(const Session& session, uint32_t deviceId) {
    std::lock_guard lock(mutex_);
    auto it = issues_.find(Key(session));
    if (it == issues_.end()) return;
    // The session's entry stays even when its list becomes empty, so SessionsHeld still counts it.
    std::erase_if(it->second, [deviceId](const Issue_& i) { return i.deviceId == deviceId; });
}

size_t IssuedMedia::SessionsHeld() {
    std::lock_guard lock(mutex_);
    return issues_.size();
}

void IssuedMedia::Forget(const Session& session) {
    std::lock_guard lock(mutex_);
    issues_.erase(Key(session));
}

void IssuedMedia::Move(const Session& from, const Session& to) {
    std::lock_guard lock(mutex_);
    if (!from || !to || from == to) return;
    auto it = issues_.find(Key(from));
    if (it == issues_.end()) return;
    std::vector<Issue_> moved = std::move(it->second);
    issues_.erase(it);
    auto& list = issues_[Key(to)];
    // The stale session's issues are the older ones and go first; beyond the cap the oldest
    // never-announced issues go, as in Issue.
    list.insert(list.begin(), std::make_move_iterator(moved.begin()),
                std::make_move_iterator(moved.end()));
    // With 40 issues on each side, the 16 oldest unannounced ones go. Were only 10 unannounced, 70
    // would remain: announced devices are not dropped here, and Issue then refuses new pairs.
    while (list.size() > kMaxPerSession) {
        auto oldest =
            std::find_if(list.begin(), list.end(), [](const Issue_& i) { return !i.announced; });
        if (oldest == list.end()) break;
        list.erase(oldest);
    }
}

}  // namespace Processor
