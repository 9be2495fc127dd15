/*
 * Keeps one entry per session from Begin to End, in which NoteLogout leaves the strongest logout
 * seen and End hands it back once.
 */
#include "processor/logon/PendingLogons.h"

namespace Processor {

bool PendingLogons::Begin(const IWSSession* session) {
    std::lock_guard lock(mutex_);
    return sessions_.emplace(session, Logout::None).second;
}

bool PendingLogons::Contains(const IWSSession* session) const {
    std::lock_guard lock(mutex_);
    return sessions_.count(session) != 0;
}

void PendingLogons::NoteLogout(const IWSSession* session, bool forced) {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    // Forced overwrites anything; Dropped only fills an empty note, so the order in which the two
    // arrive does not matter.
    if (forced) {
        it->second = Logout::Forced;
    } else if (it->second == Logout::None) {
        it->second = Logout::Dropped;
    }
}

PendingLogons::Logout PendingLogons::End(const IWSSession* session) {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) return Logout::None;
    const Logout noted = it->second;
    sessions_.erase(it);
    return noted;
}

}  // namespace Processor
