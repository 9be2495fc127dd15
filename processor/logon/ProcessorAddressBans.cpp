// The address bans of every entry point that checks secrets: logons, the HTTP API, the partner
// API and worker nodes. A ban is asked for before a secret is checked and a refused secret is
// counted toward it, as wrong passwords are.
#include "Http/security/Fail2Ban.h"
#include "processor/Processor.h"

namespace Processor {

// A caller that knows no address (a session already closed, an in-process caller) is neither
// refused nor counted: all of them would share one empty address.
bool Processor::IsAddressBanned(std::string_view address, Security::InterfaceType entry) const {
    return !address.empty() && fail2Ban_->CheckBanned(address, entry);
}

void Processor::CountFailedSecret(std::string_view address, Security::InterfaceType entry) {
    if (!address.empty()) fail2Ban_->AddFail(address, entry);
}

}  // namespace Processor
