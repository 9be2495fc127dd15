#pragma once

// The one running-core fixture: a Processor::Processor on a temporary data folder with real
// SQLite files, its "System" and "Error" lines captured, and no configuration inherited from the
// environment. Tests choose in CoreOptions whether a core is started before each test (core_)
// or they start their own (Start), with which token secret, and whether bans are on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "processor/root/Processor.h"
#include "tests/support/CoreConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace mvtest {

class CoreFixture : public ::testing::Test {
protected:
    explicit CoreFixture(CoreOptions options = {}) : options_(std::move(options)) {}

    void SetUp() override {
        ClearCoreOverrides();
        if (!options_.jwt_secret.empty()) SetEnv("MV_JWT_SECRET", options_.jwt_secret.c_str());
        WriteIni("");
        if (options_.start) {
            core_ = std::make_unique<Processor::Processor>();
            ASSERT_TRUE(core_->Run());
        }
    }
    void TearDown() override {
        core_.reset();
        ClearCoreOverrides();
        tov::config::use_ini_file(dir_.File("empty.conf"));
    }

    // The configuration of the test folder; extra lines are added as they stand.
    void WriteIni(const std::string& extra, const std::string& installed = "1",
                  const std::string& mainDb = "main.db") {
        ASSERT_TRUE(UseCoreIni(dir_, ini_, options_, extra, installed, mainDb));
    }

    // A core of its own, started.
    std::unique_ptr<Processor::Processor> Start() {
        auto core = std::make_unique<Processor::Processor>();
        EXPECT_TRUE(core->Run());
        return core;
    }

    std::string Main() const { return dir_.File("main.db"); }

    CoreOptions options_;
    LogCapture logs_;  // outlives every core of the test
    TempDir dir_;
    std::string ini_ = dir_.File("mvserver.conf");
    std::unique_ptr<Processor::Processor> core_;  // started in SetUp when options_.start
};

}  // namespace mvtest
