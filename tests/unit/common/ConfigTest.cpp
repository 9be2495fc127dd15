/*
 * Checks where a setting's value comes from: a non-empty environment variable first, then the INI
 * key, then the caller's default. Each test starts from a newly written INI file, and TearDown
 * removes the variable and reloads the environment. UnsetEnv drops an override for Common's
 * lookups alone, and the last test runs these lookups in eight threads while settings change.
 */
#include "common/Config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/tov/config.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace {

constexpr const char* kVar = "MV_TEST_SETTING";

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        mvtest::WriteFile(file_, "[Sect]\nNum = 42\nNeg = -1\nText = from ini\n");
        ASSERT_TRUE(tov::config::use_ini_file(file_));
    }
    void TearDown() override {
        ::unsetenv(kVar);
        // Common can disagree with the process environment, as the UnsetEnv test shows, so
        // removing the variable is followed by a reload to keep one test's state out of the next.
        Common::ReloadEnv();
    }
    static void SetVar(const char* value) { mvtest::SetEnvVar(kVar, value); }

    mvtest::TempDir dir_;
    // Must stay below dir_: members are initialized in the order of declaration, and this one
    // calls dir_.File.
    std::string file_ = dir_.File("mv.conf");
};

TEST_F(ConfigTest, IntPrecedence) {
    struct Case { const char* name; const char* env; const char* key; int expected; };
    // A negative INI value gives the default, while a negative variable is accepted. Text without
    // digits reads as 0 and does not fall back. 4294967297 is 2^32 + 1, so its low 32 bits are 1.
    // The twenty nines stop at the largest signed 64-bit value, whose low 32 bits are all ones,
    // which is -1 as an int.
    const Case kCases[] = {
        {"unset, key absent: default", nullptr, "Missing", 7},
        {"unset, key present", nullptr, "Num", 42},
        {"unset, signed INI value: default", nullptr, "Neg", 7},
        {"empty variable counts as unset", "", "Num", 42},
        {"variable wins", "8443", "Num", 8443},
        {"variable may be negative", "-1", "Num", -1},
        {"letters read as 0", "abc", "Num", 0},
        {"number then letters", "12abc", "Num", 12},
        {"leading blanks", "  15", "Num", 15},
        {"just above 32 bits keeps low bits", "4294967297", "Num", 1},
        {"beyond 64 bits saturates", "99999999999999999999", "Num", -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SetVar(c.env);
        EXPECT_EQ(Common::GetEnvConfigInt(kVar, "Sect", c.key, 7), c.expected);
    }
}

TEST_F(ConfigTest, StringPrecedence) {
    struct Case { const char* name; const char* env; const char* key; const char* expected; };
    const Case kCases[] = {
        {"unset, key absent", nullptr, "Missing", "def"},
        {"unset, key present", nullptr, "Text", "from ini"},
        {"empty variable counts as unset", "", "Text", "from ini"},
        {"variable wins, blanks kept", "  spaced  ", "Text", "  spaced  "},
        {"integer key read as text", nullptr, "Num", "42"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SetVar(c.env);
        EXPECT_EQ(Common::GetEnvConfigString(kVar, "Sect", c.key, "def"), c.expected);
    }
}

TEST_F(ConfigTest, UnsetEnvLetsTheWrittenValueWinWithoutTouchingTheEnvironment) {
    SetVar("100");
    EXPECT_EQ(Common::GetEnvConfigInt(kVar, "Sect", "Num", 7), 100);
    // Writes to the INI layer, which the variable still hides; 55 shows only after UnsetEnv.
    tov::config::set_int("Sect", "Num", 55);
    Common::UnsetEnv(kVar);
    EXPECT_EQ(Common::GetEnvConfigInt(kVar, "Sect", "Num", 7), 55);
    EXPECT_FALSE(Common::GetEnv(kVar).has_value());
    EXPECT_STREQ(std::getenv(kVar), "100");  // the process environment itself is left alone
}

TEST_F(ConfigTest, GetEnvTellsEmptyFromUnset) {
    SetVar("");
    ASSERT_TRUE(Common::GetEnv(kVar).has_value());
    // Here an empty variable has a value, although the GetEnvConfig functions treat it as unset.
    EXPECT_EQ(*Common::GetEnv(kVar), "");
    SetVar(nullptr);
    EXPECT_FALSE(Common::GetEnv(kVar).has_value());
}

// Many readers while one thread writes settings and drops overrides: must be free of data
// races (run under the sanitizer builds) and every read must see a whole value.
TEST_F(ConfigTest, ConcurrentReadersAndWriter) {
    SetVar("1");
    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                // The default is negative, so falling through to it counts as a bad read. Good
                // values are 1 from the variable, the file's 42 and the written 0 to 1999.
                const int n = Common::GetEnvConfigInt(kVar, "Sect", "Num", -5);
                const std::string s = Common::GetEnvConfigString("MV_OTHER", "Sect", "Text", "");
                // The text must be the file's original or start with "value ", so an empty or
                // half-replaced string is counted.
                if (n < 0 || (s != "from ini" && s.rfind("value ", 0) != 0)) ++badReads;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        tov::config::set_int("Sect", "Num", i);
        ASSERT_TRUE(tov::config::set_string("Sect", "Text", "value " + std::to_string(i)));
        // The override goes at 0, 100, 200 and returns at 50, 150, 250, so readers meet both
        // sources and the switches between them.
        if (i % 100 == 0) Common::UnsetEnv(kVar);
        if (i % 100 == 50) SetVar("1");
    }
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(badReads.load(), 0);
}

}  // namespace
