/*
 * Checks how settings are declared and how they are read and stored. The first part compares
 * descriptors with each other, so that two readers of one key cannot disagree about its kind or
 * default. The second part uses a fixture that writes a small INI file and sets an environment
 * variable, then reads through the settings functions. Both sources are state of the whole
 * process, so each test sets what it needs and the fixture clears the variable afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/Config.h"
#include "common/Settings.h"
#include "common/tov/config.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace {

using Common::AnySetting;
namespace S = Common::Settings;

// The first thing wrong with a list of descriptors, or "" when nothing is: each names a
// section and a key, an override is an "MV_*" variable (only those are kept in the program's
// own table), no variable overrides two settings, and settings that share a section and key
// are of one kind with one default, so that every reader of a key reads the same value.
std::string Clash(std::span<const AnySetting> list) {
    std::set<std::string_view> envs;
    // Each descriptor is checked alone first and then against those before it, so a clash is
    // reported at the later of the two and only the first problem found is returned.
    for (size_t i = 0; i < list.size(); ++i) {
        const Common::SettingName& a = Common::NameOf(list[i]);
        const std::string where = std::string(a.section) + "/" + std::string(a.key);
        if (a.section.empty() || a.key.empty()) return where + ": no section or key";
        // substr shortens to what is there, so a name of fewer than three characters is refused
        // here and does not throw.
        if (!a.env.empty() && a.env.substr(0, 3) != "MV_") {
            return std::string(a.env) + " is not an MV_ variable";
        }
        if (!a.env.empty() && !envs.insert(a.env).second) {
            return std::string(a.env) + " overrides two settings";
        }
        for (size_t j = 0; j < i; ++j) {
            const Common::SettingName& b = Common::NameOf(list[j]);
            if (a.section != b.section || a.key != b.key) continue;
            // The kinds are compared first because std::get throws when the other entry holds
            // another type. Port as text "443" and port as number 443 therefore count as different
            // and never reach the comparison of defaults.
            const bool same =
                list[i].index() == list[j].index() &&
                std::visit(
                    [&](const auto* x) {
                        using T = std::remove_cv_t<
                            std::remove_pointer_t<std::remove_reference_t<decltype(x)>>>;
                        // x points to a const descriptor, so T is stripped of pointer and const
                        // and then used to ask for the same pointer type in the other entry.
                        return x->def == std::get<const T*>(list[j])->def;
                    },
                    list[i]);
            if (!same) return where + " is read with two defaults";
        }
    }
    return "";
}

// Readers that drifted apart: the kind of mistake the check is there to catch.
constexpr Common::IntSetting kInstalledAsNotYet{{"", "User", "Installed"}, 0};
constexpr Common::TextSetting kPortAsText{{"", "Network", "Port"}, "443"};
constexpr Common::IntSetting kSamePort{{"", "Network", "Port"}, 443};
constexpr Common::TextSetting kIpUnderAddress{{"MV_ADDR", "Network", "IP"}, ""};
constexpr Common::IntSetting kPlainVariable{{"PORT", "Network", "Port"}, 443};
// The section alone is not enough; the message becomes "Network/" because the empty key is still
// joined on.
constexpr Common::TextSetting kNoKey{{"", "Network", ""}, ""};

TEST(SettingsTest, EveryKeyHasOneKindAndOneDefault) {
    struct Case {
        const char* name;
        std::vector<AnySetting> list;
        std::string clash;
    };
    // The texts must match exactly, so a change to the wording or to the order of the checks in
    // Clash shows here. The first row runs over the real list and is the one that guards the
    // program's own settings.
    const Case kCases[] = {
        {"the server's settings", {std::begin(S::kAll), std::end(S::kAll)}, ""},
        {"a key read twice alike", {&S::kPort, &kSamePort}, ""},
        {"a key read with another default",
         {&S::kInstalled, &kInstalledAsNotYet},
         "User/Installed is read with two defaults"},
        {"a key read as another kind",
         {&S::kPort, &kPortAsText},
         "Network/Port is read with two defaults"},
        {"one variable over two settings",
         {&S::kAddress, &kIpUnderAddress},
         "MV_ADDR overrides two settings"},
        {"a variable outside MV_", {&kPlainVariable}, "PORT is not an MV_ variable"},
        {"no key", {&kNoKey}, "Network/: no section or key"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Clash(c.list), c.clash);
    }
}

class SettingsReadTest : public ::testing::Test {
protected:
    // All four settings share this one variable, so a single value is read as each kind at once:
    // "8" gives the text "8", a true flag, the number 8 and the size 8. Clash would refuse such a
    // list, but these descriptors are not passed to it.
    static constexpr const char* kVar = "MV_TEST_SETTING";
    static constexpr Common::TextSetting kText{{kVar, "Sect", "Text"}, "built-in"};
    static constexpr Common::FlagSetting kFlag{{kVar, "Sect", "Flag"}, true};
    static constexpr Common::IntSetting kInt{{kVar, "Sect", "Int"}, 7};
    static constexpr Common::SizeSetting kSize{{kVar, "Sect", "Size"}, 4096};

    // The variable belongs to the process and would otherwise override settings in the tests that
    // run next.
    void TearDown() override { SetVar(nullptr); }
    // Replaces the whole file, so keys from an earlier call are gone. The assertion leaves only
    // this helper when it fails; the calling test goes on.
    void Ini(const std::string& text) {
        mvtest::WriteFile(file_, "[Sect]\n" + text);
        ASSERT_TRUE(tov::config::use_ini_file(file_));
    }
    static void SetVar(const char* value) { mvtest::SetEnvVar(kVar, value); }

    // Must stay above file_, whose initializer uses it; members are initialized in the order they
    // are declared.
    mvtest::TempDir dir_;
    std::string file_ = dir_.File("mv.conf");
};

// Each kind as it is read: the variable when set and not empty, the INI value, the default.
TEST_F(SettingsReadTest, EachKindFollowsTheOneOrder) {
    struct Case {
        const char* name;
        const char* ini;
        const char* env;
        std::string text;
        bool flag;
        int number;
        uint64_t size;
    };
    // Units are powers of 1024: 5k is 5 * 1024 = 5120 and 2 GiB is 2147483648. 99999999999G would
    // be about 1.07e20, above the 64-bit limit of about 1.8e19. 10000000000000000000 would still
    // fit, but is refused for its 20 digits. In the last row the variable "-1" is no size, and the
    // result is the built-in 4096, not the 9 in the INI file: a set variable hides the file even
    // when it cannot be read.
    const Case kCases[] = {
        {"nothing set: defaults", "", nullptr, "built-in", true, 7, 4096},
        {"INI values", "Text = t\nFlag = 0\nInt = 12\nSize = 5000000000\n", nullptr, "t", false, 12,
         5000000000},
        {"empty variable counts as unset", "Int = 12\nSize = 9\n", "", "built-in", true, 12, 9},
        {"variable wins", "Text = t\nFlag = 0\nInt = 12\nSize = 9\n", "8", "8", true, 8, 8},
        {"a size may name a binary unit", "Size = 5k\n", nullptr, "built-in", true, 7, 5120},
        {"12MB is 12 MiB", "Size = 12MB\n", nullptr, "built-in", true, 7, 12u << 20},
        {"a unit after a space, iB spelt out", "Size = 2 GiB\n", nullptr, "built-in", true, 7,
         2ull << 30},
        {"a size with another suffix is the default", "Size = 5x\n", nullptr, "built-in", true,
         7, 4096},
        {"a size with text after the unit is the default", "Size = 5MBs\n", nullptr, "built-in",
         true, 7, 4096},
        {"a unit that overflows 64 bits is the default", "Size = 99999999999G\n", nullptr,
         "built-in", true, 7, 4096},
        {"a size of 20 digits is refused", "Size = 10000000000000000000\n", nullptr, "built-in",
         true, 7, 4096},
        {"an empty INI size is the default", "Size =\n", nullptr, "built-in", true, 7, 4096},
        {"a variable no size can be", "Size = 9\n", "-1", "-1", true, -1, 4096},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Ini(c.ini);
        SetVar(c.env);
        EXPECT_EQ(Common::Read(kText), c.text);
        EXPECT_EQ(Common::Read(kFlag), c.flag);
        EXPECT_EQ(Common::Read(kInt), c.number);
        EXPECT_EQ(Common::Read(kSize), c.size);
    }
}

// A size that cannot be read is never taken silently: the line names the key and the value used.
TEST_F(SettingsReadTest, AnUnreadableSizeIsSaidWithTheValueUsedInstead) {
    mvtest::LogCapture log;
    Ini("Size = 12 parsecs\n");
    EXPECT_EQ(Common::Read(kSize), 4096u);
    EXPECT_NE(log.Text("Error").find("Setting Size (configuration file) is not a size: "
                                     "\"12 parsecs\"; using 4096"),
              std::string::npos)
        << log.Text();
    Ini("Size = 12MB\n");
    // Taken after the failed read above, so the comparison shows that a readable size adds no
    // line.
    const std::string before = log.Text();
    EXPECT_EQ(Common::Read(kSize), 12u << 20);
    EXPECT_EQ(log.Text(), before);
}

// The fallback ranks below the variable and the INI file: 12 from the file beats 99, while the
// size, set nowhere, becomes 1 and not its built-in 4096. The variable is set last because it
// would override all three kinds.
TEST_F(SettingsReadTest, FallbackStandsInForTheDefaultOnly) {
    Ini("Int = 12\n");
    EXPECT_EQ(Common::ReadOr(kText, "found at start"), "found at start");
    EXPECT_EQ(Common::ReadOr(kInt, 99), 12);
    EXPECT_EQ(Common::ReadOr(kSize, 1), 1u);
    SetVar("from env");
    EXPECT_EQ(Common::ReadOr(kText, "found at start"), "from env");
}

TEST_F(SettingsReadTest, StoredValueIgnoresOverrideAndDefault) {
    struct Case {
        const char* name;
        const char* ini;
        std::optional<int> stored;
    };
    // A stored 0 must stay distinct from nothing stored, which is why the result is optional. The
    // variable holds 5 throughout, so a 5 in any row would mean that the override leaked in.
    const Case kCases[] = {
        {"absent", "", std::nullopt},
        {"a number", "Int = 0\n", 0},
        {"no number", "Int = yes\n", std::nullopt},
    };
    SetVar("5");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Ini(c.ini);
        EXPECT_EQ(Common::ReadStored(kInt), c.stored);
    }
}

// A stored value rules from then on: the override goes, unless the INI file refused the value.
TEST_F(SettingsReadTest, StoreDropsTheOverrideOfWhatItKeeps) {
    Ini("");
    SetVar("from env");
    // A line break cannot be kept in a one-line INI value, so the store fails, and the variable
    // must then survive or the setting would lose its only value.
    EXPECT_FALSE(Common::Store(kText, "two\nlines"));
    EXPECT_EQ(Common::Read(kText), "from env");
    EXPECT_TRUE(Common::Store(kText, "kept"));
    EXPECT_EQ(Common::Read(kText), "kept");
    EXPECT_FALSE(Common::GetEnv(kVar).has_value());

    // The store above removed the variable, so it is set again. If it stayed after the next store,
    // the flag would read as true and the number below as 1.
    SetVar("1");
    Common::Store(kFlag, false);
    EXPECT_FALSE(Common::Read(kFlag));
    EXPECT_EQ(tov::config::get_string("Sect", "Flag", ""), "0");
    SetVar("1");
    Common::Store(kInt, 42);
    EXPECT_EQ(Common::Read(kInt), 42);
}

}  // namespace
