/*
 * Drives the core's PushSubscriptionUpdate against an SQLite database and checks both the rows
 * left in push_subscriptions and the lines written to the log. A test first makes a user known in
 * three places, the clients table, the in-memory user list and the logged-on sessions, and then
 * sends commands through that session. Rows are read back over a separate connection, so the
 * comparison is with what was committed, not with what the core holds in memory. Steps in the
 * table-driven tests build on one another, so their order is part of the expectation.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "processor/registry/ClientContainer.h"
#include "processor/registry/UserList.h"
#include "proto/CmdPushSubscriptionUpdate.h"
#include "tests/support/CoreFixture.h"
#include "tests/support/DbTestUtil.h"
#include "tests/support/ProcessorPeer.h"
#include "tests/support/RecordingSession.h"

namespace {

using mvtest::RecordingSession;
using Proto::PUSH_SUBSCRIPTION_UPDATE::Command;

class ProcessorPushTest : public mvtest::CoreFixture {
protected:
    ProcessorPushTest() : CoreFixture({.start = true}) {}

    // A user stored in the directory, with a logged-on session.
    std::shared_ptr<RecordingSession> Online(int64_t id, const std::string& login) {
        // The table row matters as well as the directory entry made next:
        // NothingIsStoredForADeletedUser marks this row deleted and expects the update to store
        // nothing, although directory and session are left as they were.
        mvtest::Sql(Main(), "insert into clients (id, name, login, password, type, number) values "
                            "(" + std::to_string(id) + ", '" + login + "', '" + login +
                                "', '', 1, " + std::to_string(id) + ")");
        Processor::ProcessorPeer::Users(*core_).AddUser(id, Proto::MemberType::User, 1, login, "",
                                                        login, {}, 0, 0);
        auto s = std::make_shared<RecordingSession>();
        // The session is registered under the same id as the row in clients; that id is the
        // client_id under which Rows later finds its subscriptions.
        Processor::ProcessorPeer::Clients(*core_).AddClient(s, Proto::MemberType::User, login,
                                                            login, id, {}, 0, 0, 0, "key", "", "");
        return s;
    }

    // "key|provider|token|permission" of the user's rows, in key order.
    std::vector<std::string> Rows(int64_t id) {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        sqlite3_open(Main().c_str(), &db);
        sqlite3_stmt* st = nullptr;
        // In SQLite, joining text with a null gives null. Without coalesce, one row lacking a
        // token or a permission would come back as a null pointer, from which no std::string can
        // be built.
        sqlite3_prepare_v2(db,
                           "select endpoint || '|' || provider || '|' || coalesce(token, '') || "
                           "'|' || coalesce(permission, '') from push_subscriptions where "
                           "client_id = ? order by endpoint",
                           -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, id);
        while (sqlite3_step(st) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    // With only an endpoint given, the provider stays empty and the stored row is expected to say
    // webpush. The keys are the same in each command, so a test that wants a change has to vary
    // another field.
    static Command Sub(std::string endpoint, std::string previous = "", std::string token = "",
                       std::string provider = "", std::string permission = "granted") {
        Command c;
        c.endpoint = std::move(endpoint);
        c.previous_endpoint = std::move(previous);
        c.token = std::move(token);
        c.provider = std::move(provider);
        c.permission = std::move(permission);
        c.p256dh = "BPk";
        c.auth = "au";
        return c;
    }
};

TEST_F(ProcessorPushTest, CommandsStoreMoveAndWithdrawRows) {
    auto bob = Online(2, "bob");
    const std::string a = "https://push.example.net/a";
    const std::string b = "https://push.example.net/b";
    struct Case {
        const char* name;
        Command cmd;
        std::vector<std::string> rows;
        const char* logged;
    };
    // Each case starts from the rows the one before it left. "moved" turns the row of a into one
    // of b; "token key" has no endpoint, so its row is keyed by the token; "withdrawn" names
    // neither, so just the row in previous_endpoint goes. The last three cases must leave the
    // token row untouched.
    const Case cases[] = {
        {"stored", Sub(a), {a + "|webpush||granted"}, "subscription updated"},
        {"replaced", Sub(a, a, "", "", "denied"), {a + "|webpush||denied"}, "subscription updated"},
        {"moved", Sub(b, a), {b + "|webpush||granted"}, "subscription updated"},
        {"token key",
         Sub("", "", "tok", "fcm"),
         {b + "|webpush||granted", "tok|fcm|tok|granted"},
         "subscription updated"},
        {"withdrawn", Sub("", b), {"tok|fcm|tok|granted"}, "subscription cleared/skipped"},
        {"nothing", Sub(""), {"tok|fcm|tok|granted"}, "subscription cleared/skipped"},
        {"http refused",
         Sub("http://push.example.net/c"),
         {"tok|fcm|tok|granted"},
         "endpoint refused"},
        {"address refused", Sub("https://10.0.0.1/c"), {"tok|fcm|tok|granted"}, "endpoint refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases expect the same message, so the count is compared with its value before
        // the step and not with a fixed number.
        const size_t before = logs_.Count(c.logged);
        core_->PushSubscriptionUpdate(bob, c.cmd);
        EXPECT_EQ(Rows(2), c.rows);
        EXPECT_EQ(logs_.Count(c.logged), before + 1);
    }
    EXPECT_FALSE(logs_.Contains("BPk"));  // key material is never logged
}

TEST_F(ProcessorPushTest, AUserKeepsHisNewestSubscriptionsOnly) {
    auto bob = Online(2, "bob");
    for (int i = 0; i < 25; ++i)
        core_->PushSubscriptionUpdate(bob, Sub("https://p.example.net/" + std::to_string(100 + i)));
    const auto rows = Rows(2);
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows.front().substr(0, 25), "https://p.example.net/115");
    EXPECT_EQ(rows.back().substr(0, 25), "https://p.example.net/124");
}

// A subscription that reaches the server after its user's deletion (his session not ended yet)
// stores nothing: a row of a user who is gone would never be removed.
TEST_F(ProcessorPushTest, NothingIsStoredForADeletedUser) {
    auto bob = Online(2, "bob");
    // Just the database row changes here. Bob's session and directory entry remain, so it is the
    // deleted flag in clients that has to stop the write.
    mvtest::Sql(Main(), "update clients set deleted = 1 where id = 2");
    core_->PushSubscriptionUpdate(bob, Sub("https://push.example.net/a"));
    EXPECT_TRUE(Rows(2).empty());
}

TEST_F(ProcessorPushTest, AFailedWriteIsReportedAndNotLoggedAsStored) {
    auto bob = Online(2, "bob");
    sqlite3* db = nullptr;
    sqlite3_open(Main().c_str(), &db);
    // Dropping the table makes the store itself fail while user and endpoint are still valid, so
    // no earlier check can be what ends the update.
    sqlite3_exec(db, "drop table push_subscriptions", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    core_->PushSubscriptionUpdate(bob, Sub("https://push.example.net/a"));
    EXPECT_EQ(logs_.Count("Processor::PushSubscriptionUpdate :: Can't store the subscription"), 1u);
    EXPECT_EQ(logs_.Count("subscription updated"), 0u);
}

// A browser sends its subscription again and again: only a change is written.
TEST_F(ProcessorPushTest, AnUnchangedSubscriptionWritesNothing) {
    auto bob = Online(2, "bob");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Main().c_str(), &db), SQLITE_OK);
    // A trigger belongs to the database, so it fires for the core's own connection too. It counts
    // inserts, not updates in place: the step "another permission" therefore also expects a
    // changed row to arrive as an insert.
    ASSERT_EQ(sqlite3_exec(db,
                           "create table writes (n integer); create trigger counted after insert "
                           "on push_subscriptions begin insert into writes values (1); end",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const auto writes = [&] {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "select count(*) from writes", -1, &st, nullptr);
        sqlite3_step(st);
        const int n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    };
    const std::string a = "https://push.example.net/a";
    struct Step {
        const char* name;
        Command cmd;
        int writes;  // in all so far
    };
    // The count stays at 1 while endpoint, keys and permission repeat, whether previous_endpoint
    // names the row itself or one that does not exist. Going from granted to denied makes it 2,
    // and repeating denied keeps it there.
    const Step kSteps[] = {
        {"first", Sub(a), 1},
        {"the same again", Sub(a), 1},
        {"the same, naming itself as the one it replaces", Sub(a, a), 1},
        {"the same, replacing one that is not there", Sub(a, "https://push.example.net/gone"), 1},
        {"another permission", Sub(a, "", "", "", "denied"), 2},
        {"that again", Sub(a, "", "", "", "denied"), 2},
    };
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.name);
        core_->PushSubscriptionUpdate(bob, s.cmd);
        EXPECT_EQ(writes(), s.writes);
    }
    EXPECT_EQ(Rows(2), std::vector<std::string>{a + "|webpush||denied"});
    sqlite3_close(db);
}

TEST_F(ProcessorPushTest, ASessionThatNeverLoggedOnWritesNothing) {
    auto stranger = std::make_shared<RecordingSession>();
    core_->PushSubscriptionUpdate(stranger, Sub("https://push.example.net/a"));
    // The front end refuses it before the logon, with a line within the address's budget; here
    // it adds none.
    EXPECT_EQ(logs_.Count("PushSubscriptionUpdate"), 0u);
    // AddClient was not called for this session, so it belongs to no user; this looks for a row
    // filed under -1 instead.
    EXPECT_TRUE(Rows(-1).empty());
}

}  // namespace
