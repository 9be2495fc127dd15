#include "processor/notify/PushNotificationSender.h"

#include <spdlog/spdlog.h>

namespace Processor {

PushNotificationSender::PushNotificationSender(std::shared_ptr<spdlog::logger> system,
                                               std::shared_ptr<spdlog::logger> error)
    : system_(std::move(system)), error_(std::move(error)) {}

void PushNotificationSender::Configure() {
    enabled_ = false;
    system_->info("PushNotificationSender :: not available in this build, sending disabled");
}

}  // namespace Processor
