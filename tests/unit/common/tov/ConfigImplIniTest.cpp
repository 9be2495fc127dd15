/*
 * Runs the INI-backed store against real files in a temporary directory and checks three things:
 * what is parsed, what a set does to later reads, and which bytes end up on disk. Most tests write
 * a file, build a store from it, read or change keys, then compare the file text or a second store
 * loaded from it. Changes reach the disk through save() or the store's destructor, so a test must
 * end the store's life or save before it looks at the file. The last test covers tilde expansion
 * in paths and uses no store.
 */
#include "common/tov/config_impl_ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "common/tov/path_tools.h"
#include "support/TempDir.h"

namespace {

using tov::config::config_impl_ini;

class ConfigImplIniTest : public ::testing::Test {
protected:
    // Overwrites file_ and loads it afresh. A store from an earlier call must be gone by then,
    // because its destructor could still write its own changes to the same path.
    std::unique_ptr<config_impl_ini> Load(const std::string& content) {
        mvtest::WriteFile(file_, content);
        return std::make_unique<config_impl_ini>(file_);
    }

    // Must stay declared before file_, whose initializer calls dir_.File().
    mvtest::TempDir dir_;
    std::string file_ = dir_.File("mvserver.conf");
};

// Each row: one file, one key read three ways.
struct GrammarCase {
    const char* name;
    const char* file;
    const char* section;
    const char* key;
    // A negative number in a file counts as text, so -7 can only be the default coming back, not a
    // parsed value.
    int64_t asInt64;  // with default -7
    const char* asString;  // with default "<none>"
};

// The rows pin down how a line is split. Brackets are looked for before the equals sign, but only
// ahead of a semicolon: "K = [x]" opens section x, so the L = 1 below it belongs to x, while "K =
// v ; [x]" stays a key of A. A value is an integer only if it is all digits and fits 64 bits;
// otherwise get_int64 gives the default and get_string the text.
const GrammarCase kGrammar[] = {
    {"plain integer", "[Network]\nPort = 8443\n", "Network", "Port", 8443, "8443"},
    {"negative is text", "[A]\nK = -1\n", "A", "K", -7, "-1"},
    {"plus sign is text", "[A]\nK = +5\n", "A", "K", -7, "+5"},
    {"decimal point is text", "[A]\nK = 1.5\n", "A", "K", -7, "1.5"},
    {"letters are text", "[A]\nK = 12ab\n", "A", "K", -7, "12ab"},
    {"leading zeros", "[A]\nK = 0042\n", "A", "K", 42, "0042"},
    {"above 32 bits", "[A]\nK = 4294967297\n", "A", "K", 4294967297LL, "4294967297"},
    {"too big for 64 bits stays text", "[A]\nK = 99999999999999999999\nL = 1\n", "A", "K", -7,
     "99999999999999999999"},
    {"lines after a too-big number still load", "[A]\nK = 99999999999999999999\nL = 3\n", "A",
     "L", 3, "3"},
    {"value ends at semicolon", "[A]\nK = abc ; note\n", "A", "K", -7, "abc"},
    {"trimmed around equals", "[A]\n   K\t=\t  v w  \n", "A", "K", -7, "v w"},
    {"empty value", "[A]\nK =\n", "A", "K", -7, ""},
    {"later line wins", "[A]\nK = 1\nK = 2\n", "A", "K", 2, "2"},
    {"blanks around brackets", "  [ Net work ]  \nK = 1\n", "Net work", "K", 1, "1"},
    {"case sensitive section", "[user]\nK = 1\n", "User", "K", -7, "<none>"},
    {"key above first header", "K = 5\n[A]\n", "", "K", 5, "5"},
    {"brackets before semicolon make a header", "[A]\nK = [x]\nL = 1\n", "x", "L", 1, "1"},
    {"brackets after semicolon stay a key line", "[A]\nK = v ; [x]\n", "A", "K", -7, "v"},
    {"hash is not a comment", "[A]\n#K = 1\n", "A", "#K", 1, "1"},
    {"CRLF line ends", "[A]\r\nK = 7\r\n", "A", "K", 7, "7"},
    {"last line without line feed", "[A]\nK = 9", "A", "K", 9, "9"},
    {"equals after semicolon is a comment", "[A]\n; K = 1\n", "A", "K", -7, "<none>"},
    {"stray close bracket before the open one", "]x[ A ]\nK = 1\n", "A", "K", 1, "1"},
    {"non-ASCII passes", "[Ä]\nИмя = значение\n", "Ä", "Имя", -7, "значение"},
};

TEST_F(ConfigImplIniTest, Grammar) {
    for (const GrammarCase& c : kGrammar) {
        SCOPED_TRACE(c.name);
        auto store = Load(c.file);
        // Holds for the rows with oversized numbers and odd brackets too: such input is no load
        // error.
        EXPECT_EQ(store->get_error().code, 0);
        EXPECT_EQ(store->get_int64(c.section, c.key, -7), c.asInt64);
        EXPECT_EQ(store->get_string(c.section, c.key, "<none>"), c.asString);
    }
}

TEST_F(ConfigImplIniTest, IntKeepsLowThirtyTwoBits) {
    auto store = Load("[A]\nK = 4294967297\nM = 2147483648\n");
    // 4294967297 is 2^32 + 1, so the low 32 bits are 1.
    EXPECT_EQ(store->get_int("A", "K", 0), 1);
    // 2147483648 is 2^31: only the top bit of the 32 is set, which reads as the smallest int.
    EXPECT_EQ(store->get_int("A", "M", 0), INT32_MIN);
}

TEST_F(ConfigImplIniTest, CommentsAndRewriteFormat) {
    auto store = Load(
        "; file head\n"
        "Top = 1\n"
        "[User]\n"
        "; first comment\n"
        "LogLevel=0005 ;   level   \n"
        "Name = x\n"
        "; second comment\n"
        "Name = y\n"
        "\n"
        "[Auth]\n"
        "Zeta = z\n"
        "Alpha = a ; c\n"
        "Alpha = b\n");
    // Adds a section that the file lacked; the rewrite sorts it between Auth and User.
    store->set_string("Network", "Address", "10.0.0.1");
    EXPECT_TRUE(store->save());
    // Sections and keys come out sorted, with the keys above the first header on top. Of repeated
    // lines the last value wins, yet "Alpha = b" keeps the comment "c" of the earlier Alpha line.
    // One full-line comment survives per section, the second in User. 0005 is written as the
    // integer 5.
    EXPECT_EQ(mvtest::ReadFile(file_),
              "; file head\n"
              "Top = 1\n"
              "\n"
              "[Auth]\n"
              "Alpha = b ; c\n"
              "Zeta = z\n"
              "\n"
              "[Network]\n"
              "Address = 10.0.0.1\n"
              "\n"
              "[User]\n"
              "; second comment\n"
              "LogLevel = 5 ; level\n"
              "Name = y\n");
    // What was written loads back to the same store.
    config_impl_ini again(file_);
    EXPECT_EQ(again.render(), store->render());
}

// The indentation, the tight "K=1" and the extra blank lines would not survive a rewrite, so equal
// bytes show that reading alone wrote nothing.
TEST_F(ConfigImplIniTest, UnchangedStoreNeverRewrites) {
    const std::string original = "[A]\n  K=1   ; keep my layout\n\n\n; and me\n";
    { auto store = Load(original); EXPECT_EQ(store->get_int("A", "K", 0), 1); }
    EXPECT_EQ(mvtest::ReadFile(file_), original);
}

// The inner braces destroy each store before the file is read back.
TEST_F(ConfigImplIniTest, DestructorWritesChanges) {
    { auto store = Load("[A]\nK = 1\n"); store->delete_value("A", "Missing"); }
    EXPECT_EQ(mvtest::ReadFile(file_), "[A]\nK = 1\n");
    { auto store = Load("[A]\nK = 1\n"); store->set_int("A", "K", 2); }
    EXPECT_EQ(mvtest::ReadFile(file_), "[A]\nK = 2\n");
}

TEST_F(ConfigImplIniTest, MissingFileIsEmptyAndCreatedWithOwnerOnlyMode) {
    {
        // Load() is not used here, so that file_ does not exist yet; the closing brace below
        // creates it.
        config_impl_ini store(file_);
        EXPECT_EQ(store.get_error().code, 0);
        EXPECT_EQ(store.get_string("A", "K", "d"), "d");
        store.set_string("Network", "Port", "8443");
    }
    EXPECT_EQ(mvtest::ReadFile(file_), "[Network]\nPort = 8443\n");
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// 0640 differs from the 0600 of a newly created file, so a save that lost the old mode would show.
TEST_F(ConfigImplIniTest, SaveKeepsModeOfExistingFile) {
    mvtest::WriteFile(file_, "[A]\nK = 1\n");
    ::chmod(file_.c_str(), 0640);
    { config_impl_ini store(file_); store.set_int("A", "K", 2); }
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Each value is read twice, from the store that was set and from a second one loaded from the
// saved file. Both must agree, so "  12  " is already 12 before any save.
TEST_F(ConfigImplIniTest, ReadsAfterSetMatchReload) {
    struct Case { const char* name; const char* value; int asInt; const char* asString; };
    const Case kCases[] = {
        {"digits become an integer", "8443", 8443, "8443"},
        {"letters stay text", "abc", -7, "abc"},
        {"sign stays text", "-5", -7, "-5"},
        {"surrounding blanks go", "  12  ", 12, "12"},
        {"empty", "", -7, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto store = Load("[A]\nK = old\n");
        ASSERT_TRUE(store->set_string("A", "K", c.value));
        EXPECT_EQ(store->get_int("A", "K", -7), c.asInt);
        EXPECT_EQ(store->get_string("A", "K", "<none>"), c.asString);
        ASSERT_TRUE(store->save());
        config_impl_ini reloaded(file_);
        EXPECT_EQ(reloaded.get_int("A", "K", -7), c.asInt);
        EXPECT_EQ(reloaded.get_string("A", "K", "<none>"), c.asString);
    }
    // set_int: the text follows the number, and a negative number is what a reload makes of it.
    auto store = Load("[A]\nK = text\n");
    store->set_int("A", "K", 25);
    EXPECT_EQ(store->get_string("A", "K", ""), "25");
    store->set_int("A", "K", -3);
    // -3 is stored as text because of its sign, so the default -7 comes back.
    EXPECT_EQ(store->get_int("A", "K", -7), -7);
    EXPECT_EQ(store->get_string("A", "K", ""), "-3");
}

TEST_F(ConfigImplIniTest, RefusesValuesTheFileCannotKeep) {
    // Written out, each value would load as something else: a line break splits the line, "x ; y"
    // would shrink to "x", and a bracket pair would turn the line into a header. The explicit
    // length 3 keeps the text after the zero byte.
    const std::string kBad[] = {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                                "x ; y", "[Injected]", "pre[fix]"};
    for (const std::string& value : kBad) {
        SCOPED_TRACE(value);
        auto store = Load("[A]\nK = old\n");
        EXPECT_FALSE(store->set_string("A", "K", value));
        EXPECT_EQ(store->get_error().code, 3);
        EXPECT_EQ(store->get_string("A", "K", ""), "old");
        // Runs the destructor now, so the file shows what a refused set leaves behind.
        store.reset();
        EXPECT_EQ(mvtest::ReadFile(file_), "[A]\nK = old\n");
    }
    auto store = Load("");
    // Keys are checked as well: this one would put "[Evil]" on a line of its own.
    EXPECT_FALSE(store->set_string("A", "Key\n[Evil]\nX", "v"));
    // A header needs both brackets, so a single one is accepted.
    EXPECT_TRUE(store->set_string("A", "K", "only [ one bracket"));
}

TEST_F(ConfigImplIniTest, FailedSaveIsReportedAndLeavesNoTemporaryFile) {
    const std::string inMissingDir = dir_.File("no/such/dir/mvserver.conf");
    config_impl_ini store(inMissingDir);
    store.set_int("A", "K", 1);
    EXPECT_FALSE(store.save());
    const auto error = store.get_error();
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.operation, "config_impl_ini::save_values()");
    // rfind with position 0 tests for a prefix; whatever follows the path is left open.
    EXPECT_EQ(error.message.rfind("Error write to config file: " + inMissingDir, 0), 0u);

    // Renaming over a directory fails after the temporary file was written: it must go again.
    const std::string isDir = dir_.File("conf-is-a-dir");
    std::filesystem::create_directory(isDir);
    mvtest::WriteFile(isDir + "/inside", "x");
    config_impl_ini blocked(isDir);
    blocked.set_int("A", "K", 1);
    EXPECT_FALSE(blocked.save());
    int entries = 0;
    // The iteration does not descend, so "inside" is not counted. file_ was not written in this
    // test, and a "no" directory made by the first save would add an entry.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);  // only conf-is-a-dir
}

TEST_F(ConfigImplIniTest, UnreadablePathIsAnError) {
    config_impl_ini store(dir_.path().string());  // a directory cannot be read as a file
    const auto error = store.get_error();
    // A failed save has code 1 too; the operation tells the two apart.
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.operation, "config_impl_ini::load_values()");
    EXPECT_EQ(error.message, "Error opening config file: " + dir_.path().string());
}

TEST(RealPathTest, ExpandsFirstTildeSlashOnly) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(tov::real_path("/etc/mvserver.conf"), "/etc/mvserver.conf");
    const std::string expanded = tov::real_path("~/a/~/b");
    // "~/b" is three characters long, so the first tilde found must be the second one of the
    // input. This relies on HOME containing no tilde.
    EXPECT_EQ(expanded.find('~'), expanded.size() - 3);  // the second one stays
    EXPECT_NE(expanded.front(), '~');

    // Copied because the pointer from getenv may not outlive unsetenv; the copy restores HOME for
    // later tests in the process.
    const std::string saved = home;
    ::unsetenv("HOME");
    EXPECT_EQ(tov::real_path("~/x"), "~/x");
    ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
