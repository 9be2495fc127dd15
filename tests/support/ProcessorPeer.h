#pragma once

// What tests and benchmarks reach inside a running core beyond its interface: the areas and
// values the facade keeps to itself. A friend of Processor::Processor; the references stay valid
// for the life of the core.
#include <string>

#include "processor/Processor.h"
#include "processor/core/CoreParts.h"

namespace Processor {

class ProcessorPeer {
public:
    // The registries, for tests and benchmarks that fill them in place of stored rows and logons.
    static ClientContainer& Clients(Processor& core) { return *core.parts_->clients; }
    static ConferenceContainer& Conferences(Processor& core) { return *core.parts_->conferences; }
    static UserList& Users(Processor& core) { return *core.parts_->users; }
    static ::Processor::Logon& Logons(Processor& core) { return *core.parts_->logon; }
    static CanManager& Can(Processor& core) { return *core.parts_->can; }
    static ::Processor::Conferences& ConferenceArea(Processor& core) {
        return *core.parts_->conferenceArea;
    }
    static Security::Fail2Ban& Fail2Ban(Processor& core) { return *core.parts_->fail2Ban; }
    static ::Processor::WorkTimer& WorkTimer(Processor& core) { return *core.parts_->workTimer; }
    static VendorService& Vendor(Processor& core) { return *core.parts_->vendor; }
    // As Run resolved them (empty before Run).
    static const std::string& MainDbPath(const Processor& core) { return core.parts_->mainDbPath; }
    static const std::string& HistoryDbPath(const Processor& core) {
        return core.parts_->historyDbPath;
    }
    // The settings as loaded at start or saved since, and the bind address among them.
    static CoreSettings::Values Settings(const Processor& core) {
        return core.parts_->settings.Get();
    }
    static std::string ServerAddress(const Processor& core) { return Settings(core).bindAddress; }
    // As a saved settings document does: the service loop is asked to rebuild the core.
    static void RequestRestart(Processor& core) { core.parts_->needRestart = true; }
};

}  // namespace Processor
