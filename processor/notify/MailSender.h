#pragma once

#include <atomic>
#include <memory>

namespace spdlog {
class logger;
}

namespace Processor {

// Outgoing mail through an SMTP relay. Owned by the core. Sending is not part of this
// build, so the sender stays disabled whatever the configuration says.
class MailSender {
public:
    MailSender(std::shared_ptr<spdlog::logger> system, std::shared_ptr<spdlog::logger> error);
    MailSender(const MailSender&) = delete;
    MailSender& operator=(const MailSender&) = delete;

    // Reloads the settings and applies them; logs the outcome.
    void Configure();

    // Whether mail sending is enabled in the current configuration.
    bool Enabled() const { return enabled_; }

private:
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    std::atomic<bool> enabled_{false};
};

}  // namespace Processor
