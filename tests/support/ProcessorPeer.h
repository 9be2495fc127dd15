#pragma once

// What tests and benchmarks reach inside a running core beyond its interface: the areas and
// values the facade keeps to itself. A friend of Processor::Processor and of its CoreParts; the
// references stay valid for the life of the core.
#include <string>

#include "processor/root/CoreParts.h"
#include "processor/root/Processor.h"

namespace Processor {

class ProcessorPeer {
public:
    // The registries, for tests and benchmarks that fill them in place of stored rows and logons.
    static ClientContainer& Clients(Processor& core) { return *core.parts_->clients_; }
    static ConferenceContainer& Conferences(Processor& core) { return *core.parts_->conferences_; }
    static UserList& Users(Processor& core) { return *core.parts_->users_; }
    static ::Processor::Logon& Logons(Processor& core) { return *core.parts_->logon_; }
    static CanManager& Can(Processor& core) { return *core.parts_->can_; }
    static ::Processor::Conferences& ConferenceArea(Processor& core) {
        return *core.parts_->conferenceArea_;
    }
    static Security::Fail2Ban& Fail2Ban(Processor& core) { return *core.parts_->fail2Ban_; }
    static ::Processor::WorkTimer& WorkTimer(Processor& core) { return *core.parts_->workTimer_; }
    static VendorService& Vendor(Processor& core) { return *core.parts_->vendor_; }
    // As the core resolved them when it was made.
    static const std::string& MainDbPath(const Processor& core) { return core.parts_->files_.main; }
    static const std::string& HistoryDbPath(const Processor& core) {
        return core.parts_->files_.history;
    }
    // The settings as loaded at start or saved since.
    static CoreSettings::Values Settings(const Processor& core) {
        return core.parts_->settings_.Get();
    }
    // As a saved settings document does: the service loop is asked to rebuild the core.
    static void RequestRestart(Processor& core) { core.parts_->needRestart_ = true; }
};

}  // namespace Processor
