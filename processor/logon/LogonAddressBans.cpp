// The address bans of every entry point that checks secrets: logons, the HTTP API, the partner
// API and worker nodes. A ban is asked for before a secret is checked and a refused secret is
// counted toward it, as wrong passwords are.
#include "processor/logon/Logon.h"
#include "security/Fail2Ban.h"

namespace Processor {

// A caller that knows no address (a session already closed, an in-process caller) is neither
// refused nor counted: all of them would share one empty address.
bool Logon::IsAddressBanned(std::string_view address, Security::InterfaceType entry) const {
    return !address.empty() && bans_.CheckBanned(address, entry);
}

void Logon::CountFailedSecret(std::string_view address, Security::InterfaceType entry) {
    if (!address.empty()) bans_.AddFail(address, entry);
}

}  // namespace Processor
