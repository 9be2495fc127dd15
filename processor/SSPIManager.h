#pragma once

namespace Processor {

// Single sign-on (Kerberos/SPNEGO) negotiation state of the logon. Owned by the core; the
// negotiation steps arrive with the logon subsystem.
class SSPIManager {
public:
    SSPIManager() = default;
    SSPIManager(const SSPIManager&) = delete;
    SSPIManager& operator=(const SSPIManager&) = delete;
};

}  // namespace Processor
