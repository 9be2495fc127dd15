#include "common/tov/config.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace {

TEST(ConfigFacadeTest, WithoutStoreAndAfterInstall) {
    // Runs first in this process: nothing installed yet.
    if (!tov::config::instance()) {
        EXPECT_EQ(tov::config::get_int("A", "K", 5), -1);
        EXPECT_EQ(tov::config::get_int64("A", "K", 5), -1);
        EXPECT_EQ(tov::config::get_string("A", "K", "d"), "");
        EXPECT_FALSE(tov::config::set_string("A", "K", "v"));
        EXPECT_EQ(tov::config::get_error().code, 0);
    }
    mvtest::TempDir dir;
    const std::string file = dir.File("a.conf");
    mvtest::WriteFile(file, "[A]\nK = 1\n");
    ASSERT_TRUE(tov::config::use_ini_file(file));
    EXPECT_EQ(tov::config::get_int("A", "K", 5), 1);
    tov::config::set_int("A", "K", 2);

    // Installing another file writes the first store's changes before anything is read.
    ASSERT_TRUE(tov::config::use_ini_file(file));
    EXPECT_EQ(tov::config::get_int("A", "K", 5), 2);

    ASSERT_TRUE(tov::config::use_ini_file(dir.File("missing.conf")));
    EXPECT_EQ(tov::config::get_string("A", "K", "d"), "d");
}

}  // namespace
