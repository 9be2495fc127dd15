#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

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

    // Queues one notice for every granted push subscription of the user (main.db's
    // push_subscriptions) and returns at once; any thread. The data object is sent as JSON.
    // While sending is disabled the notice is dropped.
    void SendToClientAsync(const std::string& mainDb, int64_t userId, const std::string& title,
                           const std::string& body, const std::string& url,
                           const std::string& type, const nlohmann::json& data);

    // Whether a notice to the user would reach anybody: false while sending is disabled or for
    // a user id that is not positive, else whether the user has a granted subscription in that
    // database (a failed read counts as none). Any thread; opens its own connection.
    bool HasSubscriptions(const std::string& mainDb, int64_t userId) const;

private:
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    std::atomic<bool> enabled_{false};
};

}  // namespace Processor
