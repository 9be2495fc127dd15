// The core's server settings document: SettingsDocument reads and saves it; a save reconfigures
// the relays and the mail and push senders (CoreParts::SettingsDoc).
#include "processor/core/SettingsDocument.h"
#include "processor/root/CoreParts.h"
#include "processor/root/Processor.h"

namespace Processor {

std::string Processor::GetAdminServerSettings() { return parts_->SettingsDoc().Get(); }

bool Processor::SaveAdminServerSettings(std::string_view settings, std::string& error) {
    return parts_->SettingsDoc().Save(settings, error);
}

}  // namespace Processor
