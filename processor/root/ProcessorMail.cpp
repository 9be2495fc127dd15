// The core's mail operations: they hand mail to the sender the core owns.
#include <string>

#include "processor/notify/MailSender.h"
#include "processor/root/CoreParts.h"
#include "processor/root/Processor.h"

namespace Processor {

// Mail() may yield null, which counts as mail being disabled.
bool Processor::IsMailEnabled() const {
    MailSender* mail = parts_->Mail();
    return mail && mail->Enabled();
}

// Without a sender the result is false and error keeps what the caller put in it; with one, both
// come from SendAsync.
bool Processor::QueueEmail(std::string to, std::string subject, std::string plainBody,
                           std::string htmlBody, std::string& error) {
    MailSender* mail = parts_->Mail();
    return mail && mail->SendAsync(std::move(to), std::move(subject), std::move(plainBody),
                                   std::move(htmlBody), error);
}

// The sender also gets serverAddress from the settings; as in QueueEmail, a missing sender gives
// false with error untouched.
bool Processor::SendTestEmail(std::string to, std::string& error) {
    MailSender* mail = parts_->Mail();
    return mail && mail->SendTestMail(std::move(to), parts_->Settings().serverAddress, error);
}

}  // namespace Processor
