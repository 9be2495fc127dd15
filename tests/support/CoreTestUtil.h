#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>

#include "common/Config.h"
#include "common/tov/config.h"
#include "processor/Processor.h"
#include "support/TempDir.h"
#include "support/DbTestUtil.h"

namespace mvtest {

// A core on a temporary data folder: every database file and the INI file in one folder, the
// overrides the tests use cleared before and after.
class CoreTest : public ::testing::Test {
protected:
    static constexpr std::initializer_list<const char*> kOverrides = {"MV_ADDR",
                                                                      "MV_BIND_ADDR",
                                                                      "MV_IP",
                                                                      "MV_PORT",
                                                                      "MV_STORAGE_TYPE",
                                                                      "MV_STORAGE_ROOT",
                                                                      "MV_TRANSLATORS_COUNT",
                                                                      "MV_MAIL_PASSWORD",
                                                                      "MV_PUSH_VAPID_PRIVATE_KEY",
                                                                      "MV_DISABLE_UPDATE_CHECK",
                                                                      "MV_VENDOR_WEB_SERVICE",
                                                                      "MV_VENDOR_API_SERVICE"};

    void SetUp() override {
        ClearOverrides();
        WriteIni("");
    }
    void TearDown() override {
        ClearOverrides();
        tov::config::use_ini_file(dir_.File("empty.conf"));
    }
    static void ClearOverrides() {
        for (const char* env : kOverrides) ::unsetenv(env);
        Common::ReloadEnv();
    }

    // The data files of the test folder; extra lines are added as they stand.
    void WriteIni(const std::string& extra) {
        const std::string d = dir_.path().string();
        // The store being replaced writes its changes back first: let it write elsewhere.
        tov::config::use_ini_file(dir_.File("scratch.conf"));
        WriteFile(ini_, "[Db]\nMainDb=" + d + "/main.db\nSecurityDb=" + d +
                            "/security.db\nHistoryDb=" + d +
                            "/history.db\nStorageDb=storage.db\nRecordsDb=records.db\n"
                            "StatisticsDb=stats.db\n[Storage]\nRoot=" +
                            d + "/storage\n[Security]\nFail2Ban=0\nCerts=" + d +
                            "/certs\n[User]\nInstalled=1\n" + extra);
        ASSERT_TRUE(tov::config::use_ini_file(ini_));
    }

    std::unique_ptr<Processor::Processor> Start() {
        auto core = std::make_unique<Processor::Processor>();
        EXPECT_TRUE(core->Run());
        return core;
    }

    std::string Main() const { return dir_.File("main.db"); }

    TempDir dir_;
    std::string ini_ = dir_.File("mvserver.conf");
};

}  // namespace mvtest
