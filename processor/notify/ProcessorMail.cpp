// The core's mail operations: they hand mail to the sender the core owns.
#include <string>

#include "common/Settings.h"
#include "processor/Processor.h"
#include "processor/notify/MailSender.h"

namespace Processor {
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

bool Processor::IsMailEnabled() const { return mail_ && mail_->Enabled(); }

bool Processor::QueueEmail(std::string to, std::string subject, std::string plainBody,
                           std::string htmlBody, std::string& error) {
    if (!mail_) return false;
    return mail_->SendAsync(std::move(to), std::move(subject), std::move(plainBody),
                            std::move(htmlBody), error);
}

bool Processor::SendTestEmail(std::string to, std::string& error) {
    if (!mail_) return false;
    const std::string link = TestMailLink(GetSettings().serverAddress);
    std::string subject = "Meridvolta: проверка почтового relay";
    std::string text =
        "Тестовое письмо Meridvolta доставлено. Почтовый relay настроен корректно.\n" + link;
    std::string html =
        "<div style=\"font-family:Arial,sans-serif;line-height:1.5\"><h2>Meridvolta</h2>"
        "<p>Тестовое письмо доставлено. Почтовый relay настроен корректно.</p><p><a href=\"" +
        link + "\">Открыть Meridvolta</a></p></div>";
    return mail_->SendNow(std::move(to), std::move(subject), std::move(text), std::move(html),
                          error);
}

}  // namespace Processor
