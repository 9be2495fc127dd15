#pragma once

#include <atomic>
#include <memory>

namespace spdlog {
class logger;
}

namespace Processor {

// Web Push notifications to browsers. Owned by the core. Sending is not part of this
// build, so the sender stays disabled whatever the configuration says.
class PushNotificationSender {
public:
    PushNotificationSender(std::shared_ptr<spdlog::logger> system,
                           std::shared_ptr<spdlog::logger> error);
    PushNotificationSender(const PushNotificationSender&) = delete;
    PushNotificationSender& operator=(const PushNotificationSender&) = delete;

    // Reloads the settings and applies them; logs the outcome.
    void Configure();

private:
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    std::atomic<bool> enabled_{false};
};

}  // namespace Processor
