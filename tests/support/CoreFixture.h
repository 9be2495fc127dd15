#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/Config.h"
#include "common/tov/config.h"
#include "processor/Processor.h"
#include "support/TempDir.h"
#include "unit/transport/LogCapture.h"

namespace mvtest {

// A core started on a temporary data folder with real SQLite files and a token secret.
class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* env : {"MV_FAIL2BAN", "MV_JWT_TTL_SEC", "MV_REFRESH_TTL_SEC",
                                "MV_DOWNGRADECLIENTS", "MV_STORAGE_TYPE", "MV_STORAGE_ROOT"}) {
            ::unsetenv(env);
        }
        ::setenv("MV_JWT_SECRET", "unit-test-secret", 1);
        Common::ReloadEnv();
        const std::string d = dir_.path().string();
        WriteFile(ini_, "[Db]\nMainDb=" + d + "/main.db\nSecurityDb=" + d +
                            "/security.db\nHistoryDb=" + d +
                            "/history.db\nStorageDb=storage.db\nRecordsDb=records.db\n"
                            "StatisticsDb=stats.db\n[Storage]\nRoot=" +
                            d + "/storage\n[User]\nInstalled=1\n");
        ASSERT_TRUE(tov::config::use_ini_file(ini_));
        core_ = std::make_unique<Processor::Processor>();
        ASSERT_TRUE(core_->Run());
    }
    void TearDown() override {
        core_.reset();
        for (const char* env : {"MV_JWT_SECRET", "MV_JWT_TTL_SEC", "MV_REFRESH_TTL_SEC"}) {
            ::unsetenv(env);
        }
        Common::ReloadEnv();
        tov::config::use_ini_file(dir_.File("empty.conf"));
    }

    static void SetEnv(const char* name, const char* value) {
        ::setenv(name, value, 1);
        Common::ReloadEnv();
    }

    std::string Main() const { return dir_.File("main.db"); }

    LogCapture logs_;
    TempDir dir_;
    std::string ini_ = dir_.File("mvserver.conf");
    std::unique_ptr<Processor::Processor> core_;
};

}  // namespace mvtest
