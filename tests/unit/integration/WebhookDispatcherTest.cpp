/*
 * Runs a WebhookDispatcher against a SQLite file in a temporary folder, with the network replaced
 * by a scripted sender. A test subscribes clients, starts the dispatcher and queues events through
 * Enqueue or writes rows by SQL; the dispatcher's threads then take due rows, call the sender and
 * record the outcome in webhook_deliveries. The test polls that table until the expected state
 * appears, then checks rows, log lines and recorded attempts. The database file and the sender are
 * shared between the test thread and the dispatcher's threads. Start comes before any access to
 * webhook_deliveries, because the fixture itself creates just the subscriptions table.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"
#include "integration/WebhookDelivery.h"
#include "integration/WebhookDispatcher.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using Integration::Delivery;
using Integration::DeliveryResult;
using Integration::WebhookDispatcher;
using namespace std::chrono_literals;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// What the dispatcher handed to the sender, and the answers the test scripts for it. A client
// listed in `stalled` blocks its attempt until the test releases it.
class ScriptedSender {
public:
    // The attempt is recorded before the wait, so a test can see that a stalled client's delivery
    // has reached the sender. The wait gives up the mutex, which lets other clients' attempts pass
    // meanwhile. The answer is looked up after the wait, and a client without a scripted one gets
    // status 200.
    DeliveryResult Send(const Delivery& d) {
        std::unique_lock lock(mutex_);
        attempts_.push_back(d);
        changed_.notify_all();
        changed_.wait(lock, [&] { return stalled_.count(d.client_id) == 0; });
        auto it = answers_.find(d.client_id);
        return it == answers_.end() ? DeliveryResult{200, ""} : it->second;
    }
    void Answer(int64_t client, DeliveryResult r) {
        std::lock_guard lock(mutex_);
        answers_[client] = r;
    }
    void Stall(int64_t client) {
        std::lock_guard lock(mutex_);
        stalled_[client] = true;
    }
    // Wakes all blocked attempts; each rechecks its own client and goes back to waiting if that
    // one is still stalled. A stalled attempt cannot return before this call.
    void Release(int64_t client) {
        std::lock_guard lock(mutex_);
        stalled_.erase(client);
        changed_.notify_all();
    }
    // Returns a copy taken under the lock, so a test can loop over it while sender threads go on
    // appending.
    std::vector<Delivery> Attempts() {
        std::lock_guard lock(mutex_);
        return attempts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivery> attempts_;
    // An answer stays in force for all later attempts of its client until it is replaced.
    std::map<int64_t, DeliveryResult> answers_;
    // Send looks only at whether the key is present; the bool is not read.
    std::map<int64_t, bool> stalled_;
};

class WebhookDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        db::connection conn(db::dbms::sqlite, path_);
        ASSERT_TRUE(db::exec(conn,
                             "create table webhook_subscriptions (client_id integer not null "
                             "primary key, url text not null, secret text not null, events text "
                             "not null, enabled integer not null default 1, created_at integer "
                             "not null, updated_at integer not null)"));
    }

    // The default repair period of 60s is longer than any wait in these tests, which keeps the
    // periodic repair out of those that do not ask for it with a shorter one.
    std::unique_ptr<WebhookDispatcher> Make(std::chrono::milliseconds repair = 60s) {
        WebhookDispatcher::Options options;
        options.idleWait = 50ms;
        options.repairPeriod = repair;
        // The callback keeps a pointer to the fixture, so the dispatcher must be gone before the
        // fixture is. Tests ensure this by holding it in a local variable.
        options.send = [this](const Delivery& d) { return sender_.Send(d); };
        return std::make_unique<WebhookDispatcher>(spdlog::get("System"), spdlog::get("Error"),
                                                   std::move(options));
    }

    // Calling this again for the same client replaces its row. The values are positional and so
    // depend on the column order in SetUp.
    void Subscribe(int64_t client, bool enabled = true) {
        db::connection conn(db::dbms::sqlite, path_);
        ASSERT_TRUE(db::exec(conn,
                             "insert or replace into webhook_subscriptions values (?, ?, "
                             "'s3cr3t-s3cr3t-s3cr3t', '[\"recording.ready\"]', ?, 1, 1)",
                             client, "https://partner" + std::to_string(client) + ".example/h",
                             enabled ? 1 : 0));
    }

    // status, attempts, next_attempt_at - now, last_status, last_error of one row.
    struct Row {
        std::string status;
        // Stays -1 when Read finds no row, so a missing delivery cannot pass for one with no
        // attempts.
        int attempts = -1;
        int64_t dueIn = 0;
        int lastStatus = 0;
        std::string lastError;
        std::string payload;
    };
    // The due time is stored as an absolute second and returned relative to the moment of reading:
    // 1010 read at 1000 gives 10, and a row already due gives zero or less. A null last_status or
    // last_error comes back as 0 or an empty string.
    Row Read(const std::string& id) {
        db::connection conn(db::dbms::sqlite, path_);
        db::query q(conn);
        q.prepare(
            "select status, attempts, next_attempt_at, coalesce(last_status, 0), "
            "coalesce(last_error, ''), payload from webhook_deliveries where id = ?");
        db::bind(q, id);
        Row row;
        if (q.step()) {
            row = {q.get_string(0), q.get_int32(1),  q.get_int64(2) - Now(),
                   q.get_int32(3),  q.get_string(4), q.get_string(5)};
        }
        q.finish();
        return row;
    }
    // The condition is pasted into the SQL as it stands; the default "1" is true for all rows.
    int64_t Count(const std::string& where = "1") {
        db::connection conn(db::dbms::sqlite, path_);
        return *db::scalar<int64_t>(conn, "select count(*) from webhook_deliveries where " + where);
    }
    // Has no filter or order, so it is meant for a table holding exactly one delivery.
    std::string OnlyId() {
        db::connection conn(db::dbms::sqlite, path_);
        return *db::scalar<std::string>(conn, "select id from webhook_deliveries");
    }
    // Waits for a condition the dispatcher's threads bring about.
    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
        return mvtest::Eventually(pred, limit);
    }
    // A failed ASSERT_TRUE leaves just this helper; the calling test carries on with its next
    // statement.
    void Exec(const std::string& sql) {
        db::connection conn(db::dbms::sqlite, path_);
        ASSERT_TRUE(db::exec(conn, sql));
    }

    mvtest::LogCapture log_;
    mvtest::TempDir dir_;
    // Built from dir_, so it has to be declared after it: members are initialised in declaration
    // order.
    std::string path_ = dir_.File("integration.db");
    ScriptedSender sender_;
};

// The result of Enqueue says whether the event was acceptable, not whether a row was written: a
// disabled or absent subscription gives true and leaves the table unchanged.
TEST_F(WebhookDispatcherTest, EnqueueRefusesBadEventsAndQueuesOnlyForEnabledSubscriptions) {
    auto d = Make();
    EXPECT_FALSE(d->Enqueue(7, "recording.ready", "r1", "{}")) << "before Start";
    ASSERT_TRUE(d->Start(path_));
    Subscribe(7);
    Subscribe(8, false);
    struct Case {
        const char* name;
        int64_t client;
        const char* key;
        const char* data;
        bool ok;
        // Total rows in the table after the case, not rows added by it. Cases share one table,
        // which is why the repeated event still expects 1.
        int64_t rows;
    };
    const Case kCases[] = {
        {"array data", 7, "a", "[1]", false, 0},
        {"string data", 7, "b", "\"x\"", false, 0},
        {"empty data", 7, "c", "", false, 0},
        {"invalid data", 7, "d", "{", false, 0},
        {"client 0", 0, "e", "{}", false, 0},
        {"empty key", 7, "", "{}", false, 0},
        {"disabled subscription", 8, "f", "{}", true, 0},
        {"no subscription", 9, "g", "{}", true, 0},
        {"queued", 7, "h", "{\"b\":1,\"a\":\"\xc3\xa9\"}", true, 1},
        {"same event again", 7, "h", "{\"other\":true}", true, 1},
    };
    sender_.Stall(7);  // keep the row in the queue while the table is checked
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(d->Enqueue(c.client, "recording.ready", c.key, c.data), c.ok);
        EXPECT_EQ(Count(), c.rows);
    }
    const Row row = Read(OnlyId());
    const auto envelope = nlohmann::json::parse(row.payload);
    // Checks the exact text, not just the parsed values. Keys come out sorted, inside data as
    // well: b before a was passed in, a before b is stored. The two UTF-8 bytes of the accented
    // letter stay raw instead of becoming an escape. Finding this data also shows that the
    // repeated event did not overwrite the first payload.
    EXPECT_EQ(row.payload.rfind("{\"created_at\":\"", 0), 0u) << row.payload;
    EXPECT_NE(row.payload.find("\"data\":{\"a\":\"\xc3\xa9\",\"b\":1},\"id\":\"wh_"),
              std::string::npos)
        << row.payload;
    EXPECT_EQ(envelope["type"], "recording.ready");
    // The prefix "wh_" takes 3 characters and leaves 32 for the rest of the id.
    EXPECT_EQ(envelope["id"].get<std::string>().size(), 35u);
    EXPECT_EQ(log_.Count("Integration webhook queued"), 1u);
    sender_.Release(7);
}

// Each answer of a partner decides what becomes of the delivery.
TEST_F(WebhookDispatcherTest, OutcomeOfAnAttempt) {
    struct Case {
        int32_t status;
        std::string error;
        const char* state;
        int64_t dueIn;  // next_attempt_at - now for a retry
    };
    // A 2xx status ends the delivery as delivered. 408, 425, 429, 5xx, a redirect and status 0,
    // where no HTTP answer came, are retried; the other 4xx statuses fail at the first attempt.
    const Case kCases[] = {
        {200, "", "delivered", 0},
        {204, "", "delivered", 0},
        {404, "Not Found", "failed", 0},
        {410, "Gone", "failed", 0},
        {400, "bad", "failed", 0},
        {408, "timeout", "retry", 10},
        {425, "early", "retry", 10},
        {429, "slow down", "retry", 10},
        {500, "oops", "retry", 10},
        {503, "Service Unavailable", "retry", 10},
        {302, "Found", "retry", 10},
        {0, "connect failed: refused", "retry", 10},
        {0, std::string(3000, 'x'), "retry", 10},
    };
    auto d = Make();
    ASSERT_TRUE(d->Start(path_));
    // Each case gets a client of its own, from 101 up, so the shared key "rec" does not make later
    // events duplicates of the first.
    int64_t client = 100;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.status);
        Subscribe(++client);
        // Set before Enqueue, since a sender thread may pick the row up at once and would
        // otherwise get the default 200.
        sender_.Answer(client, {c.status, c.error});
        ASSERT_TRUE(d->Enqueue(client, "recording.ready", "rec", "{}"));
        const std::string where = "client_id = " + std::to_string(client);
        ASSERT_TRUE(WaitFor([&] {
            return Count(where +
                         " and status != 'pending' and status != "
                         "'sending'") == 1;
        }));
        db::connection conn(db::dbms::sqlite, path_);
        const std::string id =
            *db::scalar<std::string>(conn, "select id from webhook_deliveries where " + where);
        const Row row = Read(id);
        EXPECT_EQ(row.status, c.state);
        EXPECT_EQ(row.attempts, 1);
        EXPECT_EQ(row.lastStatus, c.status);
        // The stored error is cut to 1000 bytes: the 3000-byte case keeps its first 1000, while
        // shorter texts are unchanged because substr stops at their end.
        EXPECT_EQ(row.lastError, c.error.substr(0, 1000));
        // The tolerance of 2 covers whole-second clocks and the time between scheduling and
        // reading. Final states do not have their due time checked.
        if (row.status == "retry") EXPECT_NEAR(row.dueIn, c.dueIn, 2);
    }
}

// Retries follow the delays and the sixth failure is final; the queue is read again at
// each Start, so each attempt is made due at once by hand.
TEST_F(WebhookDispatcherTest, SixFailedAttemptsEndTheDelivery) {
    Subscribe(5);
    sender_.Answer(5, {503, "Service Unavailable"});
    auto d = Make();
    ASSERT_TRUE(d->Start(path_));
    ASSERT_TRUE(d->Enqueue(5, "recording.ready", "r", "{}"));
    const std::string id = OnlyId();
    // Seconds to wait after failure n, at index n - 1: the third failure gives kDelays[2], 120.
    // Six attempts need five delays, as nothing follows the last.
    const int64_t kDelays[] = {10, 30, 120, 600, 1800};
    for (int attempt = 1; attempt <= 6; ++attempt) {
        SCOPED_TRACE(attempt);
        // Waits for the count and for the row to leave "sending", so that the status read next is
        // this attempt's outcome and not a delivery still in flight.
        ASSERT_TRUE(
            WaitFor([&] { return Read(id).attempts == attempt && Read(id).status != "sending"; }));
        const Row row = Read(id);
        if (attempt < 6) {
            EXPECT_EQ(row.status, "retry");
            EXPECT_NEAR(row.dueIn, kDelays[attempt - 1], 2);
            // Left alone, even the shortest delay of 10 seconds would outlast the 5 second wait.
            // The update comes before Wake so that the pass it prompts finds the row due.
            Exec("update webhook_deliveries set next_attempt_at = 0");
            d->Wake();
        } else {
            EXPECT_EQ(row.status, "failed");
        }
    }
    EXPECT_EQ(sender_.Attempts().size(), 6u);
    EXPECT_EQ(log_.Count("final: Y"), 1u);
    EXPECT_EQ(log_.Count("final: N"), 5u);
}

// A partner whose server hangs ties up one sender; the others' deliveries go on.
TEST_F(WebhookDispatcherTest, AStalledPartnerDoesNotHoldTheOthersBack) {
    auto d = Make();
    ASSERT_TRUE(d->Start(path_));
    Subscribe(1);
    sender_.Stall(1);
    ASSERT_TRUE(d->Enqueue(1, "recording.ready", "first", "{}"));
    ASSERT_TRUE(d->Enqueue(1, "recording.ready", "second", "{}"));
    // Makes sure one sender is really blocked before the others' events are queued. The count is 1
    // although two events are queued, because the second is held back.
    ASSERT_TRUE(WaitFor([&] { return sender_.Attempts().size() == 1; }));
    for (int64_t client = 2; client <= 20; ++client) {
        Subscribe(client);
        ASSERT_TRUE(d->Enqueue(client, "recording.ready", "r", "{}"));
    }
    EXPECT_TRUE(WaitFor([&] { return Count("status = 'delivered'") == 19; }));
    // The stalled partner's second delivery waits for its first.
    EXPECT_EQ(Count("client_id = 1 and status = 'pending'"), 1);
    // Both of partner 1's deliveries can now finish, which brings the 19 of clients 2 to 20 up to
    // 21.
    sender_.Release(1);
    EXPECT_TRUE(WaitFor([&] { return Count("status = 'delivered'") == 21; }));
}

TEST_F(WebhookDispatcherTest, ADeliveryWhoseClaimChangedNoRowIsNotSent) {
    auto d = Make();
    ASSERT_TRUE(d->Start(path_));
    Subscribe(1);
    Subscribe(2);
    // Partner 1's row changes between the read and the claim (as a cancellation would make
    // it): the claim's update leaves it alone.
    Exec(
        "create trigger claim_lost before update of status on webhook_deliveries when "
        "old.client_id = 1 and new.status = 'sending' begin select raise(ignore); end");
    ASSERT_TRUE(d->Enqueue(1, "recording.ready", "lost", "{}"));
    ASSERT_TRUE(d->Enqueue(2, "recording.ready", "kept", "{}"));
    // Partner 1's event was queued first, so the pass that took partner 2's row could see both.
    // Once this one is delivered, the absence of an attempt for partner 1 means something.
    ASSERT_TRUE(WaitFor([&] { return Count("client_id = 2 and status = 'delivered'") == 1; }));
    for (const Delivery& attempt : sender_.Attempts()) EXPECT_NE(attempt.client_id, 1);
    EXPECT_EQ(Count("client_id = 1 and status = 'pending' and attempts = 0"), 1);
}

// A stalled partner with more rows due than a pass looks at (80 queued before anybody else's)
// does not hide another partner's delivery: each pass takes every partner's earliest due row.
TEST_F(WebhookDispatcherTest, AStalledPartnersManyDueRowsDoNotHideAnotherPartner) {
    Subscribe(1);
    Subscribe(2);
    sender_.Stall(1);
    auto d = Make();
    ASSERT_TRUE(d->Start(path_));
    // Partner 1's rows, all due and earlier than anybody else's, queued in one step.
    Exec("with recursive n(i) as (select 0 union all select i + 1 from n where i < 79) insert "
         "into webhook_deliveries (id, client_id, event_type, event_key, payload, status, "
         "attempts, next_attempt_at, created_at) select 'wh_1_' || (100 + i), 1, "
         "'recording.ready', 'k' || i, '{}', 'pending', 0, 0, i from n");
    // The recursive query made ids 'wh_1_100' to 'wh_1_179', all due at 0 and created at seconds 0
    // to 79, so 'wh_1_100' is partner 1's earliest. This event sorts behind all 80.
    ASSERT_TRUE(d->Enqueue(2, "recording.ready", "late", "{}"));
    EXPECT_TRUE(WaitFor([&] { return Count("client_id = 2 and status = 'delivered'") == 1; }))
        << "sending " << Count("status = 'sending'") << ", partner 2's rows "
        << Count("client_id = 2") << ", attempts " << sender_.Attempts().size();
    // Partner 1 has its one delivery in flight (its earliest) and the rest wait behind it.
    const auto attempts = sender_.Attempts();
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(attempts.front().id, "wh_1_100");
    EXPECT_EQ(Count("client_id = 1 and status = 'sending'"), 1);
    EXPECT_EQ(Count("client_id = 1 and status = 'pending'"), 79);
    sender_.Release(1);
    // Partner 1's 80 rows go out one after another, hence the longer limit; partner 2's one makes
    // 81.
    EXPECT_TRUE(WaitFor([&] { return Count("status = 'delivered'") == 81; }, 20s));
}

TEST_F(WebhookDispatcherTest, StartRepairsAndPurges) {
    auto d = Make();
    ASSERT_TRUE(d->Start(path_));
    // The first Start was needed for its table. Stopping here keeps the dispatcher from touching
    // the rows below until the second Start.
    d->Stop();
    // The two ages lie on either side of the purge limit: finished rows 31 days old go, one 29
    // days old stays.
    const int64_t old = Now() - 31 * 24 * 3600;
    const int64_t recent = Now() - 29 * 24 * 3600;
    Exec(
        "insert into webhook_deliveries(id, client_id, event_type, event_key, payload, status, "
        "attempts, next_attempt_at, created_at) values "
        "('s', 4, 'e', 's', '{}', 'sending', 2, 9999999999, 1), "
        "('d-old', 4, 'e', 'd1', '{}', 'delivered', 1, 0, " +
        std::to_string(old) +
        "), "
        "('f-old', 4, 'e', 'f1', '{}', 'failed', 6, 0, " +
        std::to_string(old) +
        "), "
        "('c-old', 4, 'e', 'c1', '{}', 'cancelled', 0, 0, " +
        std::to_string(old) +
        "), "
        "('d-new', 4, 'e', 'd2', '{}', 'delivered', 1, 0, " +
        std::to_string(recent) +
        "), "
        "('p-old', 4, 'e', 'p1', '{}', 'pending', 0, 9999999999, " +
        std::to_string(old) +
        "), "
        "('r-old', 4, 'e', 'r1', '{}', 'retry', 3, 9999999999, " +
        std::to_string(old) + ")");
    ASSERT_TRUE(d->Start(path_));  // no subscription for client 4: nothing is sent
    // There is no waiting here, so the repair and the purge must be complete when Start returns.
    // The repaired row keeps its 2 attempts and loses its far-off due time.
    EXPECT_EQ(Read("s").status, "retry");
    EXPECT_EQ(Read("s").attempts, 2);
    EXPECT_LE(Read("s").dueIn, 0);
    EXPECT_EQ(Count("id in ('d-old', 'f-old', 'c-old')"), 0);
    // Age alone does not remove a row: the pending and retry ones are as old as those purged but
    // still have work to do.
    EXPECT_EQ(Count("id in ('d-new', 'p-old', 'r-old')"), 3);
}

// Not only at Start: a row left "sending" while the dispatcher runs is made due again, and a
// row in flight is not.
TEST_F(WebhookDispatcherTest, RowsLeftSendingAreRepairedWhileRunning) {
    Subscribe(6);
    Subscribe(7);
    auto d = Make(100ms);
    ASSERT_TRUE(d->Start(path_));
    sender_.Stall(7);
    ASSERT_TRUE(d->Enqueue(7, "recording.ready", "in-flight", "{}"));
    // From here partner 7's row is "sending" with a sender behind it, while the row inserted next
    // has the same status and none.
    ASSERT_TRUE(WaitFor([&] { return sender_.Attempts().size() == 1; }));
    Exec(
        "insert into webhook_deliveries(id, client_id, event_type, event_key, payload, status, "
        "attempts, next_attempt_at, created_at) values ('stuck', 6, 'recording.ready', 'x', "
        "'{}', 'sending', 1, 0, 0)");
    EXPECT_TRUE(WaitFor([&] { return Read("stuck").status == "delivered"; }));
    EXPECT_EQ(Read("stuck").attempts, 2);
    EXPECT_EQ(Count("client_id = 7 and status = 'sending'"), 1) << "the row in flight stays";
    // One attempt for each row; a third would mean that the repair had also sent the row in flight
    // again.
    EXPECT_EQ(sender_.Attempts().size(), 2u);
    sender_.Release(7);
}

TEST_F(WebhookDispatcherTest, StopIsIdempotentAndAFailedStartLeavesNothingRunning) {
    auto d = Make();
    d->Stop();
    // SQLite can create a missing file but not a missing folder, so opening fails. The same
    // dispatcher must still be able to start afterwards.
    EXPECT_FALSE(d->Start(dir_.File("missing/folder/integration.db")));
    EXPECT_EQ(log_.Count("Cannot start integration webhook dispatcher: database unavailable"), 1u);
    d->Stop();
    d->Stop();
    ASSERT_TRUE(d->Start(path_));
    d->Stop();
    d->Stop();
    // Of the five Stop calls, just the one that ended a running dispatcher logs this line.
    EXPECT_EQ(log_.Count("Integration webhook dispatcher stopped"), 1u);
}

TEST(WebhookDispatcherUrlTest, SubscriptionUrls) {
    std::string error;
    EXPECT_TRUE(WebhookDispatcher::ValidateUrl("https://partner.example/hook", error));
    EXPECT_EQ(error, "");
    // The last two are IPv6 forms that carry an IPv4 address: in 7f00:1 the hex 7f is 127, so both
    // lead to loopback.
    for (const char* url : {"https://127.0.0.1/", "https://10.0.0.1/",
                            "https://[::ffff:127.0.0.1]/", "https://[64:ff9b::7f00:1]/"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(WebhookDispatcher::ValidateUrl(url, error));
        EXPECT_EQ(error, "private or local webhook addresses are not allowed");
    }
    EXPECT_FALSE(WebhookDispatcher::ValidateUrl("http://partner.example/", error));
}

}  // namespace
