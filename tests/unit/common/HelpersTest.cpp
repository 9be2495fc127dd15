#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>

#include "common/FSHelpers.h"
#include "common/GetMyIP.h"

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

TEST(GetMyIPTest, GivesAnIPv4Address) {
    const std::string ip = Common::GetMyIP();
    in_addr addr{};
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &addr), 1) << ip;
}

// Run by the integration tests inside network namespaces they build with chosen interfaces;
// skipped in a plain run.
TEST(GetMyIPTest, MatchesNamespaceExpectation) {
    const char* expected = std::getenv("MV_TEST_EXPECT_MYIP");
    if (!expected) GTEST_SKIP() << "only meaningful inside a prepared network namespace";
    EXPECT_EQ(Common::GetMyIP(), expected);
}

}  // namespace
