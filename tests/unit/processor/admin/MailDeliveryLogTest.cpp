/*
 * Checks how sent mails are counted for rate limits and when old log rows and reset tokens are
 * deleted. The fixture creates both tables in a fresh SQLite file. The tests then write rows at
 * chosen distances from a fixed moment and look at what is counted or what is left. Times are
 * passed in as arguments, so the real clock plays no part.
 */
#include <gtest/gtest.h>

#include "common/db/connection.h"
#include "processor/admin/MailDeliveryLog.h"
#include "tests/support/DbTestUtil.h"
#include "tests/support/TempDir.h"

namespace {

using namespace Processor;

// A fixed moment in Unix seconds, which lets the rows sit exactly on a limit or one second past
// it.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;

class MailDeliveryLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        mvtest::Sql(path_,
                    "create table mail_delivery_log (id integer primary key autoincrement, "
                    "sender_id integer not null, recipient_hash text not null, purpose text not "
                    "null, created_at integer not null)");
        // Needed by the cleanup test, because one Cleanup call works on both tables. A null
        // used_at marks a token that has not been used.
        mvtest::Sql(path_,
                    "create table password_reset_tokens (token_hash text primary key, client_id "
                    "integer not null, email text not null, created_at integer not null, "
                    "expires_at integer not null, used_at integer)");
    }
    mvtest::TempDir dir_;
    // Built from dir_, so the order of these two members matters.
    std::string path_ = dir_.File("main.db");
};

TEST_F(MailDeliveryLogTest, CountsBySenderPurposeWindowAndRecipient) {
    db::connection conn(db::dbms::sqlite, path_);
    // Each row after the first differs from it in time, recipient, sender or purpose, so a filter
    // that was ignored would change a count below. The row 3600 seconds back is still inside the
    // window, the one 3601 back is not.
    const struct {
        int64_t sender;
        const char* hash;
        std::string_view purpose;
        int64_t at;
    } kRows[] = {{7, "a", MailDeliveryLog::kInvite, kNow},
                 {7, "a", MailDeliveryLog::kInvite, kNow - 3600},
                 {7, "b", MailDeliveryLog::kInvite, kNow - 10},
                 {7, "a", MailDeliveryLog::kInvite, kNow - 3601},  // outside the window
                 {8, "a", MailDeliveryLog::kInvite, kNow},
                 {7, "a", MailDeliveryLog::kPasswordReset, kNow}};
    for (const auto& r : kRows) MailDeliveryLog::Record(conn, r.sender, r.hash, r.purpose, r.at);

    const struct {
        const char* name;
        int64_t sender;
        std::string_view purpose;
        // An empty hash counts the mails to all recipients.
        const char* hash;
        // Sender 7 has four invites, of which three are recent enough. Two of those went to "a",
        // at 0 and 3600 seconds back, and one to "b".
        int64_t count;
    } kCases[] = {{"all of one sender", 7, MailDeliveryLog::kInvite, "", 3},
                  {"one recipient", 7, MailDeliveryLog::kInvite, "a", 2},
                  {"other purpose", 7, MailDeliveryLog::kPasswordReset, "", 1},
                  {"other sender", 8, MailDeliveryLog::kInvite, "a", 1},
                  {"nobody", 9, MailDeliveryLog::kInvite, "", 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MailDeliveryLog::Count(conn, c.sender, c.purpose,
                                         kNow - MailDeliveryLog::kWindowSec, c.hash),
                  c.count);
    }
}

TEST_F(MailDeliveryLogTest, CleanupKeepsAWeekOfLogAndADayOfSpentTokens) {
    db::connection conn(db::dbms::sqlite, path_);
    // One second past seven days goes; exactly seven days stays.
    MailDeliveryLog::Record(conn, 1, "old", MailDeliveryLog::kInvite, kNow - 7 * kDay - 1);
    MailDeliveryLog::Record(conn, 1, "kept", MailDeliveryLog::kInvite, kNow - 7 * kDay);
    // Never used, but expired for more than a day, which is enough to delete it.
    mvtest::Sql(path_, "insert into password_reset_tokens values ('expired', 1, 'e', 0, " +
                           std::to_string(kNow - kDay - 1) + ", null)");
    // Still valid until tomorrow by its expiry, so its use more than a day ago must be enough by
    // itself.
    mvtest::Sql(path_, "insert into password_reset_tokens values ('used', 1, 'e', 0, " +
                           std::to_string(kNow + kDay) + ", " + std::to_string(kNow - kDay - 1) +
                           ")");
    // Exactly one day since both expiry and use: the limit itself still keeps the row.
    mvtest::Sql(path_, "insert into password_reset_tokens values ('recent', 1, 'e', 0, " +
                           std::to_string(kNow - kDay) + ", " + std::to_string(kNow - kDay) + ")");
    mvtest::Sql(path_, "insert into password_reset_tokens values ('live', 1, 'e', 0, " +
                           std::to_string(kNow + 60) + ", null)");
    MailDeliveryLog::Cleanup(conn, kNow);
    EXPECT_EQ(mvtest::Rows(path_, "select recipient_hash from mail_delivery_log"),
              std::vector<std::string>{"kept"});
    // Sorted by the first column, so the result does not depend on the order of insertion.
    EXPECT_EQ(mvtest::Rows(path_, "select token_hash from password_reset_tokens order by 1"),
              (std::vector<std::string>{"live", "recent"}));
}

}  // namespace
