// The core's mail operations: they hand mail to the sender the core owns.
#include <string>

#include "processor/Processor.h"
#include "processor/core/CoreParts.h"
#include "processor/notify/MailSender.h"

namespace Processor {

// False both when the core has no sender and when the sender reports itself disabled.
bool Processor::IsMailEnabled() const { return parts_->mail && parts_->mail->Enabled(); }

bool Processor::QueueEmail(std::string to, std::string subject, std::string plainBody,
                           std::string htmlBody, std::string& error) {
    // Without a sender this returns false and leaves error as the caller passed it.
    return parts_->mail &&
           parts_->mail->SendAsync(std::move(to), std::move(subject), std::move(plainBody),
                                   std::move(htmlBody), error);
}

bool Processor::SendTestEmail(std::string to, std::string& error) {
    // The server address is read from the settings at each call, and only when a sender exists.
    return parts_->mail &&
           parts_->mail->SendTestMail(std::move(to), parts_->settings.Get().serverAddress, error);
}

}  // namespace Processor
