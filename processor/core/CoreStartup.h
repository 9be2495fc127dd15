#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "processor/core/CoreSettings.h"
#include "processor/core/VendorReports.h"

namespace db {
class result;
}
namespace spdlog {
class logger;
}
namespace Proto {
struct Group;
}

namespace Processor {

class ConferenceContainer;
class UserList;

// The core's start-up steps on its files: where the databases are, their folders, the main
// database's check, migration and first-run bookkeeping, and what the registries and settings
// load from it. Made for the start on the service thread, before the front end dispatches; it
// holds references that must outlive it.
class CoreStartup {
public:
    // Every database path, relative ones taken against the configured main path.
    struct DatabaseFiles {
        std::string main, security, storage, history, records, statistics, api;
    };
    // The paths as configured (logged); a relative path never means the working directory.
    static DatabaseFiles ResolveDatabaseFiles(spdlog::logger& system);
    // Makes the folder of each database that is missing (the security database's only when
    // address banning is on); false (logged) when one cannot be made.
    static bool MakeDatabaseFolders(const DatabaseFiles& files, bool withSecurity,
                                    spdlog::logger& error);

    struct Parts {
        const std::string& mainDbPath;
        // The notices and identifier ranges of the first start and of an update.
        VendorReports::Parts vendor;
        std::shared_ptr<spdlog::logger> system;
        std::shared_ptr<spdlog::logger> error;
    };
    explicit CoreStartup(Parts parts);

    // Whether the main database opens and reads; false (logged) when not.
    bool CheckMainDatabase();
    // The migration ladder of the main database; false (logged) when a step failed.
    bool UpdateMainDatabase();
    // The first-run and version bookkeeping on the enterprise table, with its notices; a
    // failed write is logged and the start goes on.
    void FirstRunActions();
    // The settings of the enterprise table and the INI store over those given.
    CoreSettings::Values LoadSettings(CoreSettings::Values values);

    // What the registries load with: a member's grants and order in a stored conference, and
    // a user's groups.
    struct RegistryParts {
        ConferenceContainer& conferences;
        UserList& users;
        std::function<uint32_t(int64_t client, int64_t conference)> memberGrants;
        std::function<uint32_t(int64_t client, int64_t conference)> memberOrder;
        std::function<std::vector<Proto::Group>(int64_t user)> userGroups;
    };
    // The stored conferences with their members, and the users; deleted rows stay out. A
    // failed read is logged; what was read before it stays.
    void LoadRegistries(const RegistryParts& registries);

private:
    // Logs a read of the main database that ended in failure.
    void LogReadFailure(std::string_view what, const db::result& r) const;

    Parts parts_;
};

}  // namespace Processor
