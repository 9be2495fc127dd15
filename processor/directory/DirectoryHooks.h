#pragma once

#include <cstdint>
#include <memory>

class IWSSession;

namespace Processor {

// The directory settings the core holds (section Enterprise of the main database).
struct DirectorySettings {
    bool usersSortType = false;  // contact lists by number, else by name
    bool allowRegisterOnClient = false;
    bool showNumberOnContactList = false;
};

// One of the directory settings a client of the administration may change.
enum class DirectorySetting { UsersSortType, AllowRegisterOnClient, ShowNumberOnContactList };

// What the directory asks of the rest of the core. Every call may come from any thread (I/O
// threads and the password pool) and takes no lock of the directory's; the core outlives the
// directory.
class DirectoryHooks {
public:
    virtual ~DirectoryHooks() = default;

    // The settings as they stand now (a copy).
    virtual DirectorySettings Settings() const = 0;
    // Takes a setting the directory has just stored into the core's settings.
    virtual void SetSetting(DirectorySetting setting, bool value) = 0;
    // The grants word a client application is told for a user grant word.
    virtual uint32_t ClientGrantsOf(uint32_t userGrants) const = 0;
};

}  // namespace Processor
