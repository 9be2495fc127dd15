/*
 * Tests the path and folder helpers, the latter on a temporary folder, and the lookup of the
 * machine's own IPv4 address. The address depends on the host, so a plain run checks its form, and
 * an exact match is asked for when MV_TEST_EXPECT_MYIP is set.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <sys/stat.h>

#include <cstdlib>

#include "common/FSHelpers.h"
#include "common/GetMyIP.h"
#include "support/TempDir.h"

namespace {

TEST(FSHelpersTest, PathDecomposition) {
    struct Case { const char* path; const char* dir; const char* file; };
    const Case kCases[] = {
        {"/tmp/dir/file.txt", "/tmp/dir", "file.txt"},
        {"file.txt", ".", "file.txt"},
        {"/tmp/dir/", "/tmp/dir", ""},
        {"", ".", ""},
        {"/", "/", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Common::DirNameOf(c.path), c.dir);
        EXPECT_EQ(Common::FileNameOf(c.path), c.file);
    }
    EXPECT_EQ(Common::FullAppFileName(), "");
}

TEST(FSHelpersTest, MakeFoldersMakesOnlyWhatIsMissing) {
    mvtest::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);  // an existing folder keeps its mode
    mvtest::WriteFile(dir.File("file"), "");
    struct Case { const char* name; std::string path; bool ok; std::string reason; };
    // Repeated and trailing separators add no folders, and an empty path counts as success. On
    // failure the reason names the component in the way, "file", not the whole path asked for.
    const Case kCases[] = {
        {"nested", dir.File("a/b/c"), true, ""},
        {"doubled and trailing separators", dir.File("d//e/"), true, ""},
        {"existing", dir.path().string(), true, ""},
        {"empty", "", true, ""},
        {"a file in the way", dir.File("file/x"), false,
         "\"" + dir.File("file") + "\" is not a directory"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        EXPECT_EQ(Common::MakeFolders(c.path, reason), c.ok);
        EXPECT_EQ(reason, c.reason);
    }
    for (const char* made : {"a", "a/b", "a/b/c", "d", "d/e"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.File(made).c_str(), &st), 0) << made;
        // The mask strips the file type bits from st_mode. New folders must be 0700, which differs
        // from the 0755 set above, so the last check can tell if the existing folder was changed.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(GetMyIPTest, GivesAnIPv4Address) {
    const std::string ip = Common::GetMyIP();
    in_addr addr{};
    // inet_pton returns 1 for a valid dotted address and 0 for other text.
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &addr), 1) << ip;
}

// Run by the integration tests inside network namespaces they build with chosen interfaces;
// skipped in a plain run.
TEST(GetMyIPTest, MatchesNamespaceExpectation) {
    const char* expected = std::getenv("MV_TEST_EXPECT_MYIP");
    // GTEST_SKIP returns from the test, so the comparison below never sees a null pointer.
    if (!expected) GTEST_SKIP() << "only meaningful inside a prepared network namespace";
    EXPECT_EQ(Common::GetMyIP(), expected);
}

}  // namespace
