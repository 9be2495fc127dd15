/*
 * Pairs a slot taken from the bans with a single return, held_ telling whether one is out.
 */
#include "processor/core/AddressAttempt.h"

#include <utility>

#include "security/Fail2Ban.h"

namespace Processor {

AddressAttempt::AddressAttempt(Security::Fail2Ban& bans, std::string ip,
                               Security::InterfaceType entry)
    : bans_(bans), ip_(std::move(ip)), entry_(entry) {}

bool AddressAttempt::Begin() {
    if (ip_.empty() || held_) return true;
    held_ = bans_.TryBeginAttempt(ip_, entry_);
    return held_;
}

void AddressAttempt::End(bool failed) {
    if (!held_) return;
    // Cleared first, so the destructor's End(false) cannot report a finished check again.
    held_ = false;
    bans_.EndAttempt(ip_, entry_, failed);
}

}  // namespace Processor
