/*
 * Checks the secret file that lies beside the database while the server has no users. Preparing
 * counts the users and then writes a new secret, removes a leftover one, or does neither when the
 * count fails. Later calls compare a presented secret with the file and finally delete it, after
 * which nothing matches any more.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/Logger.h"
#include "processor/admin/OwnerSetup.h"
#include "tests/support/DbTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

namespace OwnerSetup = Processor::OwnerSetup;

class OwnerSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        mvtest::Sql(db_, "create table clients (id integer primary key, deleted integer)");
    }
    // Reads the first line of the file; the result is empty if the file cannot be opened.
    std::string Secret() const {
        std::ifstream in(OwnerSetup::SecretPath(db_));
        std::string s;
        std::getline(in, s);
        return s;
    }
    // The result is the number of users that are not deleted, or nullopt when they could not be
    // counted.
    auto Prepare() {
        return OwnerSetup::Prepare(db_, *Common::GetLogger(Common::kSystemLogger),
                                   *Common::GetLogger(Common::kErrorLogger));
    }
    mvtest::LogCapture logs_;
    mvtest::TempDir dir_;
    std::string db_ = dir_.File("main.db");
};

TEST_F(OwnerSetupTest, WithoutUsersASecretWaitsReadableByTheOwnerOnly) {
    EXPECT_EQ(Prepare(), 0);
    const std::string path = OwnerSetup::SecretPath(db_);
    EXPECT_EQ(path, dir_.File("owner-setup.secret"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const std::string secret = Secret();
    EXPECT_EQ(secret.size(), 64u);
    // Where it is goes to the log; the secret never does.
    EXPECT_TRUE(logs_.Contains(path));
    EXPECT_FALSE(logs_.Contains(secret));

    EXPECT_TRUE(OwnerSetup::Matches(db_, secret));
    std::string wrong = secret;
    // Flips the last character to one that surely differs, so the length stays right and the text
    // is wrong at its very end.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    // The other values are a cut secret, one with an extra character and the empty text; a prefix
    // comparison would let some of them through.
    for (const std::string& presented :
         {wrong, secret.substr(0, 63), secret + "0", std::string()}) {
        EXPECT_FALSE(OwnerSetup::Matches(db_, presented)) << presented;
    }
    EXPECT_TRUE(OwnerSetup::Consume(db_));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(OwnerSetup::Matches(db_, secret));
}

TEST_F(OwnerSetupTest, EachStartWithoutUsersMakesANewSecret) {
    Prepare();
    const std::string first = Secret();
    Prepare();
    EXPECT_NE(Secret(), first);
    EXPECT_FALSE(OwnerSetup::Matches(db_, first));
}

TEST_F(OwnerSetupTest, AServerWithUsersRemovesALeftSecret) {
    Prepare();
    const std::string secret = Secret();
    mvtest::Sql(db_, "insert into clients (id, deleted) values (5, 1)");
    EXPECT_EQ(Prepare(), 0);  // deleted users do not count
    // A null in deleted counts as not deleted, so this is the first user that matters.
    mvtest::Sql(db_, "insert into clients (id, deleted) values (6, null)");
    EXPECT_EQ(Prepare(), 1);
    EXPECT_FALSE(std::filesystem::exists(OwnerSetup::SecretPath(db_)));
    EXPECT_FALSE(OwnerSetup::Matches(db_, secret));
}

TEST_F(OwnerSetupTest, UnreadableUsersWriteNoSecret) {
    mvtest::Sql(db_, "drop table clients");
    // A failed count must stay distinct from zero users. Taken for zero, it would put a setup
    // secret on a server that may already have users.
    EXPECT_EQ(Prepare(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(OwnerSetup::SecretPath(db_)));
}

}  // namespace
