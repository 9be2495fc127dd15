#include "integration/IntegrationManager.h"

#include <spdlog/spdlog.h>

#include "common/Settings.h"

namespace Integration {

IntegrationManager::IntegrationManager(Processor::IProcessor& processor,
                                       Processor::ConferenceContainer& conferences,
                                       std::shared_ptr<spdlog::logger> system,
                                       std::shared_ptr<spdlog::logger> error)
    : processor_(processor),
      conferences_(conferences),
      system_(std::move(system)),
      error_(std::move(error)) {}

IntegrationManager::~IntegrationManager() = default;

bool IntegrationManager::Start(std::string_view mainDbPath) {
    if (!Common::Read(Common::Settings::kIntegrationEnabled)) {
        system_->info("Integration disabled");
        return true;
    }
    error_->critical("Integration is enabled but not available in this build");
    return false;
}

}  // namespace Integration
