#pragma once

namespace Integration {
class IntegrationManager;
}

namespace Processor {

class IProcessor;
class ClientContainer;
class UserList;
class IMManager;

// The administration REST API behind "/api/v1.0". Owned by the core, which it must not
// outlive; it keeps references to the core and its managers. The routes arrive with the
// administration subsystem.
class API {
public:
    API(IProcessor& processor, ClientContainer& clients, UserList& users, IMManager& messages,
        Integration::IntegrationManager& integration)
        : processor_(processor),
          clients_(clients),
          users_(users),
          messages_(messages),
          integration_(integration) {}
    API(const API&) = delete;
    API& operator=(const API&) = delete;

private:
    IProcessor& processor_;
    ClientContainer& clients_;
    UserList& users_;
    IMManager& messages_;
    Integration::IntegrationManager& integration_;
};

}  // namespace Processor
