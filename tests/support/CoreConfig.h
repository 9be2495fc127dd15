#pragma once

// The configuration of a core on a temporary data folder, and the environment it must not
// inherit. No test framework here: the benchmarks start their cores with it too.
#include <cstdlib>
#include <string>

#include "common/Config.h"
#include "common/tov/config.h"
#include "tests/support/TempDir.h"

namespace mvtest {

// Overrides from the environment that a test core must not inherit from the shell or from an
// earlier test of the same process.
inline constexpr const char* kCoreOverrides[] = {"MV_ADDR",
                                                 "MV_BIND_ADDR",
                                                 "MV_IP",
                                                 "MV_PORT",
                                                 "MV_CERTS",
                                                 "MV_FAIL2BAN",
                                                 "MV_JWT_SECRET",
                                                 "MV_JWT_TTL_SEC",
                                                 "MV_REFRESH_TTL_SEC",
                                                 "MV_DOWNGRADECLIENTS",
                                                 "MV_STORAGE_TYPE",
                                                 "MV_STORAGE_ROOT",
                                                 "MV_TRANSLATORS_COUNT",
                                                 "MV_MAIL_PASSWORD",
                                                 "MV_PUSH_VAPID_PRIVATE_KEY",
                                                 "MV_DISABLE_UPDATE_CHECK",
                                                 "MV_VENDOR_WEB_SERVICE",
                                                 "MV_VENDOR_API_SERVICE",
                                                 "MV_CAN_SERVICE_TOKEN"};

inline void ClearCoreOverrides() {
    for (const char* name : kCoreOverrides) ::unsetenv(name);
    Common::ReloadEnv();
}

inline void SetEnv(const char* name, const char* value) {
    ::setenv(name, value, 1);
    Common::ReloadEnv();
}

struct CoreOptions {
    bool start = false;           // the fixture starts a core before each test (core_)
    std::string jwt_secret = "";  // MV_JWT_SECRET; empty leaves it unset
    bool fail2ban = true;         // address bans, on as in the product
};

// Writes the INI file ini, with every data file (databases, storage, certificates) in folder,
// and makes it the configuration; extra lines are added as they stand. False when it did not
// load.
inline bool UseCoreIni(const TempDir& folder, const std::string& ini, const CoreOptions& options,
                       const std::string& extra = "", const std::string& installed = "1",
                       const std::string& mainDb = "main.db") {
    // The store being replaced writes its changes back first: let it write elsewhere.
    tov::config::use_ini_file(folder.File("scratch.conf"));
    const std::string d = folder.path().string();
    WriteFile(ini, "[Db]\nMainDb=" + d + "/" + mainDb + "\nSecurityDb=" + d +
                       "/security.db\nHistoryDb=" + d +
                       "/history.db\nStorageDb=storage.db\nRecordsDb=records.db\n"
                       "StatisticsDb=stats.db\n[Storage]\nRoot=" +
                       d + "/storage\n[Security]\n" + (options.fail2ban ? "" : "Fail2Ban=0\n") +
                       "Certs=" + d + "/certs\n[User]\nInstalled=" + installed + "\n" + extra);
    return tov::config::use_ini_file(ini);
}

}  // namespace mvtest
