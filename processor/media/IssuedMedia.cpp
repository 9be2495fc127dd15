#include "processor/media/IssuedMedia.h"

#include <algorithm>

namespace Processor {

bool IssuedMedia::Issue(const IWSSession* session, uint32_t deviceId, uint32_t ssrc) {
    std::lock_guard lock(mutex_);
    auto& list = issues_[session];
    if (list.size() >= kMaxPerSession) {
        auto oldest =
            std::find_if(list.begin(), list.end(), [](const Issue_& i) { return !i.announced; });
        if (oldest == list.end()) return false;
        list.erase(oldest);
    }
    list.push_back({deviceId, ssrc, false});
    return true;
}

bool IssuedMedia::Claim(const IWSSession* session, uint32_t deviceId, uint32_t ssrc) {
    std::lock_guard lock(mutex_);
    auto it = issues_.find(session);
    if (it == issues_.end()) return false;
    for (Issue_& i : it->second) {
        if (i.deviceId == deviceId && i.ssrc == ssrc) {
            i.announced = true;
            return true;
        }
    }
    return false;
}

bool IssuedMedia::TakeSsrc(const IWSSession* session, uint32_t ssrc) {
    std::lock_guard lock(mutex_);
    auto it = issues_.find(session);
    if (it == issues_.end()) return false;
    auto& list = it->second;
    auto found = std::find_if(list.begin(), list.end(),
                              [ssrc](const Issue_& i) { return !i.announced && i.ssrc == ssrc; });
    if (found == list.end()) return false;
    list.erase(found);
    return true;
}

void IssuedMedia::Release(const IWSSession* session, uint32_t deviceId) {
    std::lock_guard lock(mutex_);
    auto it = issues_.find(session);
    if (it == issues_.end()) return;
    std::erase_if(it->second, [deviceId](const Issue_& i) { return i.deviceId == deviceId; });
}

void IssuedMedia::Forget(const IWSSession* session) {
    std::lock_guard lock(mutex_);
    issues_.erase(session);
}

}  // namespace Processor
