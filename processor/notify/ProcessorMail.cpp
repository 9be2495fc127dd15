// The core's mail operations: they hand mail to the sender the core owns.
#include <string>

#include "processor/Processor.h"
#include "processor/notify/MailSender.h"

namespace Processor {

bool Processor::IsMailEnabled() const { return mail_ && mail_->Enabled(); }

bool Processor::QueueEmail(std::string to, std::string subject, std::string plainBody,
                           std::string htmlBody, std::string& error) {
    if (!mail_) return false;
    return mail_->SendAsync(std::move(to), std::move(subject), std::move(plainBody),
                            std::move(htmlBody), error);
}

bool Processor::SendTestEmail(std::string to, std::string& error) {
    return mail_ && mail_->SendTestMail(std::move(to), GetSettings().serverAddress, error);
}

}  // namespace Processor
