#include "processor/notify/MailSender.h"

#include <spdlog/spdlog.h>

namespace Processor {

MailSender::MailSender(std::shared_ptr<spdlog::logger> system,
                       std::shared_ptr<spdlog::logger> error)
    : system_(std::move(system)), error_(std::move(error)) {}

void MailSender::Configure() {
    enabled_ = false;
    system_->info("MailSender :: not available in this build, sending disabled");
}

}  // namespace Processor
