#include "processor/notify/MailSender.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "common/Settings.h"
#include "common/WorkQueue.h"
#include "processor/notify/MailText.h"

namespace Processor {
namespace {

namespace S = Common::Settings;
using MailText::IsValidEmail;
using MailText::MaskEmail;

const char* YN(bool flag) { return flag ? "Y" : "N"; }

int Clamp(int value, int low, int high) { return std::clamp(value, low, high); }

}  // namespace

MailSender::MailSender(std::shared_ptr<spdlog::logger> system,
                       std::shared_ptr<spdlog::logger> error)
    : system_(std::move(system)),
      error_(std::move(error)),
      queue_(std::make_unique<Common::WorkQueue>("mail", 1, kQueueLimit)) {}

MailSender::~MailSender() {
    {
        std::lock_guard lock(queueMutex_);
        stopping_ = true;
    }
    // Mail already accepted goes out while the deadline allows; each dropped one logs itself.
    queue_->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(kStopDrainSeconds));
}

void MailSender::Configure() {
    Config c;
    c.enabled = Common::Read(S::kMailEnabled);
    c.host = MailText::Trim(Common::Read(S::kMailHost));
    c.port = Clamp(Common::Read(S::kMailPort), 1, 65535);
    c.security = MailText::Trim(Common::Read(S::kMailSecurity));
    std::transform(c.security.begin(), c.security.end(), c.security.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    c.verify_tls = Common::Read(S::kMailVerifyTls);
    c.username = Common::Read(S::kMailUsername);
    c.password = Common::Read(S::kMailPassword);
    c.from_address = MailText::Trim(Common::ReadOr(S::kMailFromAddress, c.username));
    c.from_name = Common::Read(S::kMailFromName);
    c.timeout_sec = Clamp(Common::Read(S::kMailTimeoutSec), 3, 120);
    c.max_queue_size = static_cast<std::size_t>(
        Clamp(Common::Read(S::kMailMaxQueueSize), 1, static_cast<int>(kQueueLimit)));
    c.allow_plain_auth = Common::Read(S::kMailAllowPlainAuth);

    std::string reason;
    if (c.enabled && !ValidateConfig(c, reason)) {
        c.enabled = false;
        error_->warn("MailSender disabled: {}", reason);
    }
    {
        std::lock_guard lock(configMutex_);
        config_ = c;
    }
    const Config now = GetConfig();
    system_->info(
        "MailSender configured (enabled: {}, relay: {}:{}, security: {}, verify_tls: {}, "
        "username_set: {}, from: {}, max_queue_size: {})",
        YN(now.enabled), now.host.empty() ? "<empty>" : now.host, now.port, now.security,
        YN(now.verify_tls), YN(!now.username.empty()),
        now.from_address.empty() ? "<empty>" : now.from_address, now.max_queue_size);
}

bool MailSender::Enabled() const {
    std::lock_guard lock(configMutex_);
    return config_.enabled;
}

MailSender::Config MailSender::GetConfig() const {
    std::lock_guard lock(configMutex_);
    return config_;
}

bool MailSender::ValidateConfig(const Config& c, std::string& error) const {
    const char* reason = nullptr;
    if (!c.enabled) {
        reason = "Mail sender is disabled";
    } else if (c.host.empty()) {
        reason = "SMTP relay host is empty";
    } else if (c.security != "starttls" && c.security != "tls" && c.security != "none") {
        reason = "SMTP security must be starttls, tls or none";
    } else if (!IsValidEmail(c.from_address)) {
        reason = "SMTP From address is invalid";
    } else if (!c.username.empty() && c.password.empty()) {
        reason = "SMTP password is empty";
    } else if (MailText::HasLineBreak(c.from_name)) {
        reason = "SMTP From name holds a line break";
    } else if (c.security == "none" && !c.username.empty() &&
               !(c.allow_plain_auth && MailText::IsLoopbackHost(c.host))) {
        reason =
            "SMTP authentication needs TLS (AllowPlainAuth permits it only for a loopback relay)";
    }
    if (reason == nullptr) return true;
    error = reason;
    return false;
}

bool MailSender::PrepareJob(std::string to, std::string subject, std::string text, std::string html,
                            Job& job, std::string& error) const {
    job.config = GetConfig();
    job.to = MailText::Trim(to);
    job.subject = MailText::Trim(subject);
    job.text = std::move(text);
    job.html = std::move(html);
    if (!ValidateConfig(job.config, error)) return false;
    if (!IsValidEmail(job.to)) {
        error = "Recipient email is invalid";
        return false;
    }
    if (MailText::HasLineBreak(job.subject)) {
        error = "Email subject holds a line break";
        return false;
    }
    return true;
}

bool MailSender::SendAsync(std::string to, std::string subject, std::string text, std::string html,
                           std::string& error) {
    auto job = std::make_shared<Job>();
    if (!PrepareJob(std::move(to), std::move(subject), std::move(text), std::move(html), *job,
                    error)) {
        return false;
    }
    if (job->subject.empty()) {
        error = "Email subject is empty";
        return false;
    }
    {
        std::lock_guard lock(queueMutex_);
        if (stopping_) {
            error = "Mail sender is stopping";
            return false;
        }
        if (waiting_ >= job->config.max_queue_size) {
            error = "Mail queue is full";
            return false;
        }
        ++waiting_;
    }
    // Shared by the task's copies; the last one to go reports a mail the worker never took.
    struct Pending {
        MailSender* owner = nullptr;
        std::shared_ptr<Job> job;
        bool taken = false;
        ~Pending() {
            if (taken || !job) return;
            owner->error_->warn("Email not sent, the sender stopped (recipient: {}, subject: {})",
                                MaskEmail(job->to), job->subject);
        }
    };
    auto pending = std::make_shared<Pending>();  // built in place: no copy may report
    pending->owner = this;
    pending->job = job;
    const bool posted = queue_->TryPost([pending] {
        {
            std::lock_guard lock(pending->owner->queueMutex_);
            --pending->owner->waiting_;
        }
        pending->taken = true;
        pending->owner->SendQueued(*pending->job);
    });
    if (!posted) {
        pending->taken = true;  // the caller hears of it; no second report
        std::lock_guard lock(queueMutex_);
        --waiting_;
        error = stopping_ ? "Mail sender is stopping" : "Mail queue is full";
        return false;
    }
    return true;
}

bool MailSender::SendNow(std::string to, std::string subject, std::string text, std::string html,
                         std::string& error) const {
    Job job;
    if (!PrepareJob(std::move(to), std::move(subject), std::move(text), std::move(html), job,
                    error)) {
        return false;
    }
    return Send(job, error);
}

void MailSender::SendQueued(const Job& job) {
    std::string error;
    if (Send(job, error)) {
        system_->info("Email sent (recipient: {}, subject: {})", MaskEmail(job.to), job.subject);
    } else {
        error_->warn("Email delivery failed (recipient: {}, subject: {}, error: {})",
                     MaskEmail(job.to), job.subject, error);
    }
}

namespace {

constexpr int kDefaultHttpsPort = 443;

// Where the test mail points the reader: the server's own address over HTTPS.
std::string TestMailLink(const std::string& serverAddress) {
    const int port = Common::Read(Common::Settings::kPort);
    std::string link = "https://" + serverAddress;
    if (port != kDefaultHttpsPort) link += ":" + std::to_string(port);
    return link;
}

}  // namespace

bool MailSender::SendTestMail(std::string to, const std::string& serverAddress,
                              std::string& error) const {
    const std::string link = TestMailLink(serverAddress);
    std::string subject = "Meridvolta: проверка почтового relay";
    std::string text =
        "Тестовое письмо Meridvolta доставлено. Почтовый relay настроен корректно.\n" + link;
    std::string html =
        "<div style=\"font-family:Arial,sans-serif;line-height:1.5\"><h2>Meridvolta</h2>"
        "<p>Тестовое письмо доставлено. Почтовый relay настроен корректно.</p><p><a href=\"" +
        link + "\">Открыть Meridvolta</a></p></div>";
    return SendNow(std::move(to), std::move(subject), std::move(text), std::move(html), error);
}

}  // namespace Processor
