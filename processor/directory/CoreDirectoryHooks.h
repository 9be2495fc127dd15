#pragma once

#include <cstdint>

#include "processor/directory/DirectoryHooks.h"

namespace Processor {

class CoreSettings;

// The directory's hooks over the core's settings: reads take a copy, a stored setting is put
// into them. The grants a client application is told come from the function given (the logon
// area's rule, which the directory may not include). Any thread; the settings outlive this.
class CoreDirectoryHooks final : public DirectoryHooks {
public:
    using ClientGrantsRule = uint32_t (*)(uint32_t userGrants);

    CoreDirectoryHooks(CoreSettings& settings, ClientGrantsRule clientGrants)
        : settings_(settings), clientGrants_(clientGrants) {}

    DirectorySettings Settings() const override;
    void SetSetting(DirectorySetting setting, bool value) override;
    uint32_t ClientGrantsOf(uint32_t userGrants) const override {
        return clientGrants_(userGrants);
    }

private:
    CoreSettings& settings_;
    ClientGrantsRule clientGrants_;
};

}  // namespace Processor
