#pragma once

namespace Processor {

class ClientContainer;
class ConferenceContainer;
class UserList;

// Blob (file message) delivery. Owned by the core, which it must not outlive; it
// keeps references to the core's registries. The operations arrive with the messaging
// subsystem.
class BlobManager {
public:
    BlobManager(ClientContainer& clients, ConferenceContainer& conferences, UserList& users)
        : clients_(clients), conferences_(conferences), users_(users) {}
    BlobManager(const BlobManager&) = delete;
    BlobManager& operator=(const BlobManager&) = delete;

private:
    ClientContainer& clients_;
    ConferenceContainer& conferences_;
    UserList& users_;
};

}  // namespace Processor
