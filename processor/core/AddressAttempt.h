#pragma once

#include <string>

#include "security/InterfaceType.h"

namespace Security {
class Fail2Ban;
}

namespace Processor {

// One check of a guessed secret against its address's ban: a slot of the address taken before
// the check (Fail2Ban::TryBeginAttempt) and given back with the check's verdict when it ends,
// or uncounted when the object goes first. A session that knows no address takes nothing and
// is never refused: all such sessions would share one empty address.
//
// Not thread-safe: one check, one owner at a time; the bans outlive it.
class AddressAttempt {
public:
    AddressAttempt(Security::Fail2Ban& bans, std::string ip, Security::InterfaceType entry);
    ~AddressAttempt() { End(false); }
    AddressAttempt(const AddressAttempt&) = delete;
    AddressAttempt& operator=(const AddressAttempt&) = delete;

    // False when the address is banned, or when its failures and checks under way leave it no
    // further guess now: the caller then refuses without checking.
    bool Begin();
    // The check ended; failed: the secret was wrong, which counts toward the ban. Idempotent.
    void End(bool failed);

    const std::string& ip() const { return ip_; }

private:
    Security::Fail2Ban& bans_;
    const std::string ip_;
    const Security::InterfaceType entry_;
    bool held_ = false;
};

}  // namespace Processor
