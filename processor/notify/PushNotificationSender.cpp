#include "processor/notify/PushNotificationSender.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "common/db/connection.h"
#include "common/db/scalar.h"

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

bool PushNotificationSender::HasSubscriptions(const std::string& mainDb, int64_t userId) const {
    if (!enabled_ || userId <= 0) return false;
    db::connection conn(db::dbms::sqlite, mainDb, db::reuse::thread);
    const auto row = db::scalar<int>(
        conn, "select 1 from push_subscriptions where client_id = ? and permission = 'granted'",
        userId);
    if (!row) {
        error_->error("PushNotificationSender :: Subscriptions of {0:d} could not be read: {1}",
                      userId, row.status().message());
        return false;
    }
    return row.has_value();
}

}  // namespace Processor
