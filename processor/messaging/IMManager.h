#pragma once

namespace Processor {

class ClientContainer;
class ConferenceContainer;
class UserList;

// Instant messages: delivery, history and read notices. Owned by the core, which it must not
// outlive; it keeps references to the core's registries. The operations arrive with the messaging
// subsystem.
class IMManager {
public:
    IMManager(ClientContainer& clients, ConferenceContainer& conferences, UserList& users)
        : clients_(clients), conferences_(conferences), users_(users) {}
    IMManager(const IMManager&) = delete;
    IMManager& operator=(const IMManager&) = delete;

private:
    ClientContainer& clients_;
    ConferenceContainer& conferences_;
    UserList& users_;
};

}  // namespace Processor
