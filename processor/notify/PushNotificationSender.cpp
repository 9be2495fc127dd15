#include "processor/notify/PushNotificationSender.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

namespace Processor {

PushNotificationSender::PushNotificationSender(std::shared_ptr<spdlog::logger> system,
                                               std::shared_ptr<spdlog::logger> error)
    : system_(std::move(system)), error_(std::move(error)) {}

void PushNotificationSender::Configure() {
    enabled_ = false;
    system_->info("PushNotificationSender :: not available in this build, sending disabled");
}

void PushNotificationSender::SendToClientAsync(const std::string& mainDb, int64_t userId,
                                               const std::string& title, const std::string& body,
                                               const std::string& url, const std::string& type,
                                               const nlohmann::json& data) {
    if (!enabled_) {
        system_->debug("PushNotificationSender :: sending disabled, notice dropped (user: {0})",
                       userId);
        return;
    }
}

}  // namespace Processor
