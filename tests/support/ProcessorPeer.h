#pragma once

// What tests and benchmarks reach inside a running core beyond its interface: the areas and
// values the facade keeps to itself. A friend of Processor::Processor; the references stay valid
// for the life of the core.
#include <string>

#include "processor/Processor.h"

namespace Processor {

class ProcessorPeer {
public:
    // The registries, for tests and benchmarks that fill them in place of stored rows and logons.
    static ClientContainer& Clients(Processor& core) { return *core.clients_; }
    static ConferenceContainer& Conferences(Processor& core) { return *core.conferences_; }
    static UserList& Users(Processor& core) { return *core.users_; }
    static ::Processor::Logon& Logons(Processor& core) { return *core.logon_; }
    static CanManager& Can(Processor& core) { return *core.can_; }
    static ::Processor::Conferences& ConferenceArea(Processor& core) {
        return *core.conferenceArea_;
    }
    static Security::Fail2Ban& Fail2Ban(Processor& core) { return *core.fail2Ban_; }
    static ::Processor::WorkTimer& WorkTimer(Processor& core) { return *core.workTimer_; }
    static VendorService& Vendor(Processor& core) { return *core.vendor_; }
    // As Run resolved them (empty before Run).
    static const std::string& MainDbPath(const Processor& core) { return core.mainDbPath_; }
    static const std::string& HistoryDbPath(const Processor& core) { return core.historyDbPath_; }
    // As a saved settings document does: the service loop is asked to rebuild the core.
    static void RequestRestart(Processor& core) { core.needRestart_ = true; }
};

}  // namespace Processor
