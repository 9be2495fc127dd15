/*
 * Checks that the install path gets one more separator appended, and that a database path is kept
 * when absolute, otherwise joined to the folder of an absolute main path or to the install path.
 */
#include <gtest/gtest.h>

#include "common/tov/config.h"
#include "processor/core/DatabasePaths.h"
#include "support/TempDir.h"

namespace {

class DatabasePathsTest : public ::testing::Test {
protected:
    void UseIni(const std::string& text) {
        mvtest::WriteFile(dir_.File("mv.conf"), text);
        // A failure here ends only this helper, not the test that called it.
        ASSERT_TRUE(tov::config::use_ini_file(dir_.File("mv.conf")));
    }
    mvtest::TempDir dir_;
};

TEST_F(DatabasePathsTest, InstallPathAlwaysGetsOneMoreSeparator) {
    UseIni("");
    EXPECT_EQ(Processor::GetInstallPath(), "/opt/Meridvolta/Server//");
    UseIni("[User]\nInstallPath=/srv/app\n");
    EXPECT_EQ(Processor::GetInstallPath(), "/srv/app/");
}

TEST_F(DatabasePathsTest, ResolveAgainstMainPathOrInstallPath) {
    UseIni("");
    struct Case {
        const char* path;
        const char* main;
        const char* expected;
    };
    // A relative main path lends no folder: with db/main.db, storage.db goes to the install path,
    // not to db.
    const Case kCases[] = {
        {"/data/records.db", "main.db", "/data/records.db"},
        {"records.db", "/var/lib/db/main.db", "/var/lib/db/records.db"},
        {"records.db", "main.db", "/opt/Meridvolta/Server//records.db"},
        {"sub/records.db", "/srv/main.db", "/srv/sub/records.db"},
        {"storage.db", "db/main.db", "/opt/Meridvolta/Server//storage.db"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path + std::string(" with ") + c.main);
        EXPECT_EQ(Processor::ResolveDatabasePath(c.path, c.main), c.expected);
    }
}

}  // namespace
