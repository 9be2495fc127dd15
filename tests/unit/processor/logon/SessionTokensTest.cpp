#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/Logger.h"
#include "common/db/connection.h"
#include "common/db/scalar.h"
#include "processor/core/MainDbMigration.h"
#include "processor/logon/SessionTokens.h"
#include "tests/support/DbTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using Processor::SessionTokens;
using Origin = SessionTokens::Origin;

// Main databases made by the product's own migration, each with a key of its own once a
// token is made or checked there.
class SessionTokensTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string* path : {&main_, &other_}) {
            ASSERT_TRUE(Processor::MainDbMigration(*path, system_, error_).Run());
        }
    }

    std::string StoredKey(const std::string& path) {
        db::connection conn(db::dbms::sqlite, path);
        const auto key = db::scalar<std::string>(
            conn, "select value from server_keys where name = 'session_tokens'");
        return key.has_value() ? *key : std::string();
    }

    mvtest::LogCapture log_;
    std::shared_ptr<spdlog::logger> system_ = Common::GetLogger(Common::kSystemLogger);
    std::shared_ptr<spdlog::logger> error_ = Common::GetLogger(Common::kErrorLogger);
    mvtest::TempDir dir_;
    std::string main_ = dir_.File("main.db");
    std::string other_ = dir_.File("other.db");
};

// What a restart keeps: the key in the database, and with it every token issued before.
TEST_F(SessionTokensTest, TokensOfBeforeARestartAreKnownByTheirMac) {
    std::string issued;
    {
        const SessionTokens before(main_, error_);
        issued = before.Make();
    }
    ASSERT_EQ(issued.size(), SessionTokens::kTokenChars);
    EXPECT_EQ(issued.find_first_not_of("0123456789abcdef"), std::string::npos) << issued;
    const std::string key = StoredKey(main_);
    ASSERT_EQ(key.size(), 64u);

    const SessionTokens after(main_, error_);
    EXPECT_EQ(after.Check(issued), Origin::Issued);
    // Another server's database has a key of its own: the same token is none of its own.
    const SessionTokens elsewhere(other_, error_);
    EXPECT_EQ(elsewhere.Check(issued), Origin::Foreign);
    EXPECT_NE(StoredKey(other_), key);
    // Loading again draws nothing new.
    EXPECT_TRUE(after.Load());
    EXPECT_EQ(StoredKey(main_), key);
    // The key never reaches the log.
    EXPECT_FALSE(log_.Contains(key));
}

// Nothing is remembered, so nothing is pushed out: a token issued before a flood of logons is
// still known after it.
TEST_F(SessionTokensTest, AFloodOfTokensForgetsNone) {
    const SessionTokens tokens(main_, error_);
    const std::string first = tokens.Make();
    constexpr size_t kFlood = 70000;  // more than the newest 65,536 an earlier version kept
    std::string last;
    for (size_t i = 0; i < kFlood; ++i) last = tokens.Make();
    EXPECT_EQ(tokens.Check(first), Origin::Issued);
    EXPECT_EQ(tokens.Check(last), Origin::Issued);
    EXPECT_NE(first, last);
}

// A token this server did not issue, whatever its shape, is a guess.
TEST_F(SessionTokensTest, OnlyTheExactFormWithItsMacIsIssued) {
    const SessionTokens tokens(main_, error_);
    const std::string good = tokens.Make();
    ASSERT_EQ(tokens.Check(good), Origin::Issued);
    auto flip = [&](size_t at) {
        std::string t = good;
        t[at] = t[at] == '0' ? '1' : '0';
        return t;
    };
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        const char* name;
        std::string token;
    } kCases[] = {
        {"a digit of the random part changed", flip(3)},
        {"a digit of the MAC changed", flip(SessionTokens::kTokenChars - 1)},
        {"upper-case digits", upper},
        {"one digit short", good.substr(0, good.size() - 1)},
        {"one digit more", good + "0"},
        {"the random part twice", good.substr(0, 32) + good.substr(0, 32)},
        {"not a digit", good.substr(0, good.size() - 1) + "g"},
        {"empty", ""},
        {"signed token shape", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOjF9.c2ln"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokens.Check(c.token), Origin::Foreign);
    }
    // The form of an earlier version is told apart, so that it is blamed on nobody; its
    // upper-case or shorter look-alikes are not.
    EXPECT_EQ(tokens.Check(good.substr(0, 32)), Origin::Earlier);
    EXPECT_EQ(tokens.Check(upper.substr(0, 32)), Origin::Foreign);
    EXPECT_EQ(tokens.Check(good.substr(0, 31)), Origin::Foreign);
}

// A key replaced in the database keeps marking the tokens it signed: the key row removed (a new
// key is drawn), the database restored from a copy that holds an earlier key. The newest
// kKeptKeys keys are kept, in a file of their own that only the server's account may read.
TEST_F(SessionTokensTest, TokensOfAReplacedKeyAreStillIssuedHere) {
    const auto tokenOfNewKey = [&] {
        mvtest::Sql(main_, "delete from server_keys");
        return SessionTokens(main_, error_).Make();
    };
    const std::string first = SessionTokens(main_, error_).Make();
    const std::string firstKey = StoredKey(main_);
    const std::string second = tokenOfNewKey();
    ASSERT_NE(StoredKey(main_), firstKey);
    const std::string keys = SessionTokens::KeysPath(main_);
    EXPECT_EQ(keys, dir_.File("main.session-token-keys"));
    {
        const SessionTokens tokens(main_, error_);
        EXPECT_EQ(tokens.Check(first), Origin::Issued);
        EXPECT_EQ(tokens.Check(second), Origin::Issued);
        EXPECT_EQ(SessionTokens(other_, error_).Check(first), Origin::Foreign);
    }
    struct stat st {};
    ASSERT_EQ(::stat(keys.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(mvtest::ReadFile(keys), StoredKey(main_) + "\n" + firstKey + "\n");

    // The database restored with the first key: it signs again, and the second's tokens hold.
    const std::string secondKey = StoredKey(main_);
    mvtest::Sql(main_, "update server_keys set value = '" + firstKey + "'");
    {
        const SessionTokens tokens(main_, error_);
        EXPECT_EQ(tokens.Check(tokens.Make()), Origin::Issued);
        EXPECT_EQ(tokens.Check(second), Origin::Issued);
    }
    EXPECT_EQ(mvtest::ReadFile(keys), firstKey + "\n" + secondKey + "\n");

    // Only the newest kKeptKeys are kept: the oldest key goes at the first replacement past them.
    for (size_t i = 2; i < SessionTokens::kKeptKeys; ++i) tokenOfNewKey();
    EXPECT_EQ(SessionTokens(main_, error_).Check(second), Origin::Issued);
    const std::string last = tokenOfNewKey();
    const SessionTokens tokens(main_, error_);
    EXPECT_EQ(tokens.Check(second), Origin::Foreign);
    EXPECT_EQ(tokens.Check(first), Origin::Issued);  // kept again when restored
    EXPECT_EQ(tokens.Check(last), Origin::Issued);
    EXPECT_FALSE(log_.Contains(firstKey));
    EXPECT_FALSE(log_.Contains(secondKey));
}

// A file of kept keys that cannot be read is left as it is (its keys may be readable at the
// next start); the database's key signs and checks meanwhile.
TEST_F(SessionTokensTest, AnUnreadableFileOfKeptKeysLeavesTheDatabasesKeyInUse) {
    const std::string keys = SessionTokens::KeysPath(main_);
    std::filesystem::create_directory(keys);
    const SessionTokens tokens(main_, error_);
    const std::string token = tokens.Make();
    EXPECT_EQ(tokens.Check(token), Origin::Issued);
    EXPECT_TRUE(std::filesystem::is_directory(keys));
    EXPECT_TRUE(log_.Contains("The kept session-token keys could not be read"));
}

// A database that cannot give the key makes no token and blames none, and is not asked again
// for every token presented meanwhile.
TEST_F(SessionTokensTest, NoKeyMakesNoTokenAndJudgesNone) {
    std::string issued;
    {
        const SessionTokens before(main_, error_);
        issued = before.Make();
    }
    mvtest::Sql(main_, "drop table server_keys");
    const SessionTokens tokens(main_, error_);
    EXPECT_FALSE(tokens.Load());
    EXPECT_EQ(tokens.Make(), "");
    EXPECT_EQ(tokens.Check(issued), Origin::Unknown);
    // A token of another form needs no key to be refused.
    EXPECT_EQ(tokens.Check(issued.substr(0, 40)), Origin::Foreign);
    EXPECT_EQ(tokens.Check(issued.substr(0, 32)), Origin::Earlier);
    // One line for the failed load: the checks right after it do not try the database again.
    EXPECT_EQ(log_.Count("The session-token key could not be read"), 1u);

    // A row not of the form the server draws is not used (nor replaced).
    mvtest::Sql(main_,
                "create table server_keys (name text not null primary key, value text not null, "
                "created_at integer not null)");
    mvtest::Sql(main_,
                "insert into server_keys (name, value, created_at) values ('session_tokens', "
                "'short', 0)");
    const SessionTokens odd(main_, error_);
    EXPECT_FALSE(odd.Load());
    EXPECT_EQ(StoredKey(main_), "short");
}

}  // namespace
