#pragma once

#include <memory>
#include <string_view>

namespace spdlog {
class logger;
}
namespace Processor {
class IProcessor;
class ConferenceContainer;
}  // namespace Processor

namespace Integration {

// Partner rooms, join links, service accounts and webhooks. Owned by the core, which it must
// not outlive. The partner integration itself is not part of this build: while it is switched
// off (the default) Start succeeds; switched on, Start refuses so that nobody relies on a
// service that is not there.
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

private:
    Processor::IProcessor& processor_;
    Processor::ConferenceContainer& conferences_;
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
};

}  // namespace Integration
