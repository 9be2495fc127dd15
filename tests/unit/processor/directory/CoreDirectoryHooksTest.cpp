#include <gtest/gtest.h>

#include "processor/core/CoreSettings.h"
#include "processor/directory/CoreDirectoryHooks.h"
#include "processor/logon/ClientGrants.h"

namespace {

using Processor::CoreDirectoryHooks;
using Processor::CoreSettings;
using Processor::DirectorySetting;
using Processor::DirectorySettings;

// Each setting the directory stores lands in the core's settings under its own name, and the
// others stay as they were.
TEST(CoreDirectoryHooksTest, EachSettingLandsInItsOwnField) {
    struct Case {
        const char* name;
        DirectorySetting setting;
        bool DirectorySettings::*field;
    };
    const Case kCases[] = {
        {"sort by number", DirectorySetting::UsersSortType, &DirectorySettings::usersSortType},
        {"registration on the client", DirectorySetting::AllowRegisterOnClient,
         &DirectorySettings::allowRegisterOnClient},
        {"numbers on contact lists", DirectorySetting::ShowNumberOnContactList,
         &DirectorySettings::showNumberOnContactList},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CoreSettings settings;
        CoreDirectoryHooks hooks(settings, &Processor::ClientGrantsOfUser);
        const DirectorySettings before = hooks.Settings();
        for (const bool value : {true, false}) {
            hooks.SetSetting(c.setting, value);
            DirectorySettings expected = before;
            expected.*c.field = value;
            const DirectorySettings now = hooks.Settings();
            EXPECT_EQ(now.usersSortType, expected.usersSortType);
            EXPECT_EQ(now.allowRegisterOnClient, expected.allowRegisterOnClient);
            EXPECT_EQ(now.showNumberOnContactList, expected.showNumberOnContactList);
        }
    }
    // The values the core keeps are the ones the hooks read: a change made on the core shows.
    CoreSettings settings;
    CoreDirectoryHooks hooks(settings, &Processor::ClientGrantsOfUser);
    settings.Update([](CoreSettings::Values& v) { v.allowRegisterOnClient = true; });
    EXPECT_TRUE(hooks.Settings().allowRegisterOnClient);
    EXPECT_TRUE(settings.Get().allowRegisterOnClient);
}

}  // namespace
