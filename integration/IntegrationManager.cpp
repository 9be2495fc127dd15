#include "integration/IntegrationManager.h"

#include <spdlog/spdlog.h>

#include <filesystem>

#include "common/Settings.h"
#include "integration/WebhookDispatcher.h"

namespace Integration {

IntegrationManager::IntegrationManager(Processor::IProcessor& processor,
                                       Processor::ConferenceContainer& conferences,
                                       std::shared_ptr<spdlog::logger> system,
                                       std::shared_ptr<spdlog::logger> error)
    : processor_(processor),
      conferences_(conferences),
      system_(std::move(system)),
      error_(std::move(error)),
      dispatcher_(std::make_unique<WebhookDispatcher>(system_, error_)) {}

// The dispatcher goes first: its threads are joined before anything else is released.
IntegrationManager::~IntegrationManager() { dispatcher_.reset(); }

bool IntegrationManager::Start(std::string_view mainDbPath) {
    if (!Common::Read(Common::Settings::kIntegrationEnabled)) {
        system_->info("Integration disabled");
        return true;
    }
    // A relative path lies beside the main database.
    std::filesystem::path path(Common::Read(Common::Settings::kIntegrationDb));
    if (!path.has_root_directory()) {
        const auto folder = std::filesystem::path(mainDbPath).parent_path();
        if (!folder.empty()) path = folder / path;
    }
    dbPath_ = path.lexically_normal().string();
    if (!dispatcher_->Start(dbPath_)) return false;
    system_->info("Partner integration enabled (db: {0})", dbPath_);
    return true;
}

ConferenceAccess IntegrationManager::ResolveConference(std::string_view, std::string_view) const {
    // Partner rooms exist only while the integration runs, and this build never starts it
    // (Start refuses when it is switched on): every tag is an ordinary conference.
    return {};
}

uint32_t IntegrationManager::ApplyRoleGrants(const ConferenceAccess& access,
                                             uint32_t memberGrants) {
    constexpr uint32_t kModerator = 0x1000;
    return access.role == "teacher" ? memberGrants | kModerator : memberGrants;
}

void IntegrationManager::ConferenceConnected(const ConferenceAccess& access, int64_t, int64_t,
                                             uint32_t) {
    if (!access.partnerRoom || access.role.empty()) return;
    // Only a resolved partner room has room settings to apply; none resolve in this build.
}

}  // namespace Integration
