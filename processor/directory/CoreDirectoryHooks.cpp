/*
 * Carries the directory's three switches to and from the core's settings: one method reads them
 * together from a single copy, the other changes one per call.
 */
#include "processor/directory/CoreDirectoryHooks.h"

#include "processor/core/CoreSettings.h"

namespace Processor {

DirectorySettings CoreDirectoryHooks::Settings() const {
    const CoreSettings::Values s = settings_.Get();
    // Filled by position, so this order must match what DirectorySettings expects; swapped flags
    // would still compile.
    return {s.usersSortType, s.allowRegisterOnClient, s.showNumberOnContactList};
}

void CoreDirectoryHooks::SetSetting(DirectorySetting setting, bool value) {
    settings_.Update([setting, value](CoreSettings::Values& s) {
        switch (setting) {
            case DirectorySetting::UsersSortType:
                // True lists contacts by number, false by name.
                s.usersSortType = value;
                break;
            case DirectorySetting::AllowRegisterOnClient:
                s.allowRegisterOnClient = value;
                break;
            case DirectorySetting::ShowNumberOnContactList:
                s.showNumberOnContactList = value;
                break;
        }
    });
}

}  // namespace Processor
