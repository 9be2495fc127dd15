#include "integration/IntegrationManager.h"

#include <spdlog/spdlog.h>

#include "common/Config.h"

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
    if (Common::GetEnvConfigInt("MV_INTEGRATION_ENABLED", "Integration", "Enabled", 0) == 0) {
        system_->info("Integration disabled");
        return true;
    }
    error_->critical("Integration is enabled but not available in this build");
    return false;
}

}  // namespace Integration
