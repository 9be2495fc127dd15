#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}
namespace Processor {
class IProcessor;
class ConferenceContainer;
}  // namespace Processor

namespace Integration {

class WebhookDispatcher;

// What a conference tag and a join token amount to: whether the tag names a live partner room
// (never while the integration is off), the role the token gives there ("teacher",
// "student", or empty) and the room's external id.
struct ConferenceAccess {
    bool partnerRoom = false;
    std::string role;
    std::string externalId;
};

// Partner rooms, join links, service accounts and webhooks. Owned by the core, which it must
// not outlive. Switched off (the default), Start succeeds and nothing runs; switched on, Start
// places the integration database beside the main one and starts the webhook dispatcher.
class IntegrationManager {
public:
    IntegrationManager(Processor::IProcessor& processor,
                       Processor::ConferenceContainer& conferences,
                       std::shared_ptr<spdlog::logger> system,
                       std::shared_ptr<spdlog::logger> error);
    ~IntegrationManager();
    IntegrationManager(const IntegrationManager&) = delete;
    IntegrationManager& operator=(const IntegrationManager&) = delete;

    // True when the integration is switched off (Enabled of section Integration) or started.
    bool Start(std::string_view mainDbPath);

    // The outbound webhook queue; running once Start succeeded with the integration on.
    WebhookDispatcher& Webhooks() { return *dispatcher_; }

    // The partner-room side of a conference join: what the tag and token resolve to, the
    // member grant word with the role's grants, and what follows a partner-room join.
    ConferenceAccess ResolveConference(std::string_view tag, std::string_view joinToken) const;
    static uint32_t ApplyRoleGrants(const ConferenceAccess& access, uint32_t memberGrants);
    void ConferenceConnected(const ConferenceAccess& access, int64_t conferenceId, int64_t userId,
                             uint32_t memberGrants);

private:
    Processor::IProcessor& processor_;
    Processor::ConferenceContainer& conferences_;
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    std::string dbPath_;  // empty while the integration is off
    std::unique_ptr<WebhookDispatcher> dispatcher_;
};

}  // namespace Integration
