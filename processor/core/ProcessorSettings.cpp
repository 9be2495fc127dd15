// The core's server settings document: SettingsDocument reads and saves it; a save reconfigures
// the relays and the mail and push senders.
#include "processor/Processor.h"
#include "processor/core/SettingsDocument.h"
#include "processor/media/Media.h"
#include "processor/media/TranslatorPool.h"
#include "processor/notify/MailSender.h"
#include "processor/notify/PushNotificationSender.h"

namespace Processor {

// Builds a new document on each call, so reading and saving work from the same set of paths and
// settings. The callback captures this, so the document must not outlive the Processor.
SettingsDocument Processor::SettingsDoc() {
    return SettingsDocument({settings_, *vendor_, mainDbPath_, storageDbPath_, needRestart_,
                             [this](const ServerSettingsValues& v, bool relayChanged) {
                                 // The relays are initialised again only when their settings
                                 // changed, so other saves leave them alone. The casts keep the
                                 // low 16 bits, so both values must already lie within 0 to 65535.
                                 if (relayChanged) {
                                     media_->Translators().Init(
                                         static_cast<uint16_t>(v.translators_count),
                                         static_cast<uint16_t>(v.first_av_port), v.use_ipv6);
                                 }
                                 // Outside the condition because relayChanged tells nothing about
                                 // mail or push settings.
                                 mail_->Configure();
                                 push_->Configure();
                             },
                             *system_, *error_});
}

std::string Processor::GetAdminServerSettings() { return SettingsDoc().Get(); }

bool Processor::SaveAdminServerSettings(std::string_view settings, std::string& error) {
    return SettingsDoc().Save(settings, error);
}

}  // namespace Processor
