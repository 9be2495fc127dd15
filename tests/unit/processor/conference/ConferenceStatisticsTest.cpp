/*
 * Runs the conference statistics store against a real SQLite file and checks both the rows it
 * leaves and the dashboard it builds from them. A first join opens a run of the conference, later
 * joins share it, and the run ends when the last participant leaves or when a store is next opened
 * on the file. Tests either drive joins and leaves through the store or plant rows with SQL, where
 * they need times in the past. Results are mostly read back by SQL on the file itself, so that the
 * store does not vouch for its own work.
 */
#include "processor/conference/ConferenceStatistics.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/Logger.h"
#include "support/DbTestUtil.h"
#include "support/TempDir.h"

namespace {

using mvtest::One;
using mvtest::Shell;
using mvtest::Sql;
using nlohmann::json;
using Processor::ConferenceStatistics;

constexpr int64_t kDay = 86400;

// Whole seconds since the epoch, the unit of the stored times. Calls such as SubmitReview take no
// time argument, so planted rows have to be placed relative to the real clock.
int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class StatisticsStore : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running on a store that did not open.
    void SetUp() override { ASSERT_TRUE(stats_.Open(path_)); }

    // Returns a store that is not open yet. Opened on path_ it plays the restarted process; left
    // as it is, it shows what an unopened store answers.
    std::unique_ptr<ConferenceStatistics> Fresh() {
        return std::make_unique<ConferenceStatistics>(Common::GetLogger(Common::kSystemLogger),
                                                      Common::GetLogger(Common::kErrorLogger));
    }

    // A run of the conference started `ago` seconds before now, `length` long (-1: still
    // open), with the given participant rows (user, connected seconds).
    int64_t Run(const std::string& tag, int64_t now, int64_t ago, int64_t length,
                std::vector<std::pair<int64_t, int64_t>> users = {}, int peak = 1) {
        // The caller passes one `now` for all its runs, so their distances stay exact even if the
        // clock ticks between two inserts.
        const int64_t start = now - ago;
        // A null end is what marks a run as open.
        const std::string ended = length < 0 ? "null" : std::to_string(start + length);
        Sql(path_,
            "insert into conference_sessions (conference_tag, conference_title, started_at, "
            "ended_at, peak_participants, last_activity_at) values ('" +
                tag + "', 'T " + tag + "', " + std::to_string(start) + ", " + ended + ", " +
                std::to_string(peak) + ", " + std::to_string(start) + ")");
        // The row just inserted has the highest id, as nothing else adds runs in between.
        const int64_t id = std::stoll(One(path_, "select max(id) from conference_sessions"));
        for (const auto& [user, seconds] : users) {
            // In an open run each user gets one live connection since the start, on top of the
            // stored seconds: 30 stored in a run begun 600 s ago make 630. In an ended run only
            // the stored seconds count.
            Sql(path_,
                "insert into conference_participants (session_id, client_id, first_joined_at, "
                "connected_seconds, active_since, active_connections, join_count) values (" +
                    std::to_string(id) + ", " + std::to_string(user) + ", " +
                    std::to_string(start) + ", " + std::to_string(seconds) + ", " +
                    (length < 0 ? std::to_string(start) + ", 1" : std::string("0, 0")) + ", 1)");
        }
        return id;
    }

    // Writes the row directly, past the checks of SubmitReview, so that a test can choose the time
    // and review a run that ended long ago. The tag is a fixed 't' for every run: the dashboard
    // has to find reviews by session_id.
    void Review(int64_t run, int64_t user, int rating, int64_t at) {
        Sql(path_,
            "insert into conference_reviews (session_id, conference_tag, client_id, client_name, "
            "rating, comment, created_at, updated_at) values (" +
                std::to_string(run) + ", 't', " + std::to_string(user) + ", 'U', " +
                std::to_string(rating) + ", 'c', " + std::to_string(at) + ", " +
                std::to_string(at) + ")");
    }

    // The order of these members matters: path_ is built from dir_, and as destruction goes
    // backwards, the store is gone before its directory is.
    mvtest::TempDir dir_;
    std::string path_ = dir_.File("db/stats.db");
    ConferenceStatistics stats_{Common::GetLogger(Common::kSystemLogger),
                                Common::GetLogger(Common::kErrorLogger)};
};

TEST(StatisticsTrimmed, StripsTheFourBlanksAndCutsWithoutSplittingACharacter) {
    struct Case {
        const char* name;
        std::string in;
        // The limit counts bytes, not characters: "abé" takes 4, so a limit of 3 would leave half
        // of the last character and gives "ab" instead.
        size_t max;
        std::string out;
    };
    const Case kCases[] = {
        {"blanks both ends", " \t\r\nabc \n", 10, "abc"},
        {"inner blanks stay", " a\tb\nc ", 10, "a\tb\nc"},
        {"only blanks", " \t \r\n", 10, ""},
        {"vertical tab and form feed stay", "\va\f", 10, "\va\f"},
        {"cut to max", "abcdef", 4, "abcd"},
        // "é" is two bytes: a cut inside it drops it whole.
        {"cut inside a character", "ab\xC3\xA9", 3, "ab"},
        {"cut after a character", "ab\xC3\xA9z", 4, "ab\xC3\xA9"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ConferenceStatistics::Trimmed(c.in, c.max), c.out);
    }
}

TEST_F(StatisticsStore, ARestartClosesWhatThePreviousProcessLeftOpen) {
    // The title is passed with blanks around it, while the stored one is expected as plain "Room".
    const int64_t a = stats_.StartAttendance("room", "  Room  ", 7);
    stats_.StartAttendance("room", "Room", 8);
    ASSERT_GT(a, 0);
    // User 7 has been present for 100 s when the process dies.
    Sql(path_, "update conference_participants set active_since = active_since - 100 where "
               "client_id = 7");

    // No attendance was finished and stats_ is still there, so the file looks as it would after a
    // crash. Opening it is what triggers the clean-up.
    auto next = Fresh();
    ASSERT_TRUE(next->Open(path_));
    // The last argument is the number of columns, which come back joined by "|".
    EXPECT_EQ(One(path_, "select end_reason, ended_at is not null, conference_title from "
                         "conference_sessions",
                  3),
              "server_restart|1|Room");
    EXPECT_EQ(One(path_, "select count(*) from conference_attendance where left_at is null"), "0");
    // At least 100 rather than exactly 100, as real time may pass between the join and the
    // reopening. The interrupted presence is credited and the live connection cleared; without
    // that, the user would go on gathering time while away.
    EXPECT_EQ(One(path_, "select active_connections, active_since, connected_seconds >= 100, "
                         "last_left_at is not null from conference_participants where "
                         "client_id = 7",
                  4),
              "0|0|1|1");
    EXPECT_EQ(next->GetActiveSessionId("room"), 0);
    // The next join opens a new run.
    next->StartAttendance("room", "Room", 7);
    // The closed run is left as it ended; it is not taken up again.
    EXPECT_EQ(One(path_, "select count(*) from conference_sessions"), "2");
}

TEST_F(StatisticsStore, TheOpenRunFollowsItsConferenceToAnotherTagAndEndedRunsStay) {
    const int64_t now = Now();
    // This run ended 540 s ago under the same tag, so a move that picked rows by tag alone would
    // wrongly carry it along.
    const int64_t ended = Run("room", now, 600, 60, {{7, 60}});
    ASSERT_GT(stats_.StartAttendance("room", "Room", 7), 0);
    const int64_t open = stats_.GetActiveSessionId("room");
    ASSERT_GT(open, ended);
    ASSERT_TRUE(stats_.MoveOpenRun("room", "hall"));
    EXPECT_EQ(stats_.GetActiveSessionId("hall"), open);
    EXPECT_EQ(stats_.GetActiveSessionId("room"), 0);
    EXPECT_EQ(One(path_, "select conference_tag from conference_sessions where id = " +
                             std::to_string(ended)),
              "room");
    // A stay under the old tag starts a run of its own; one under the new tag joins the moved
    // run.
    stats_.StartAttendance("room", "Other", 8);
    stats_.StartAttendance("hall", "Room", 9);
    // User 8, who joined under the old tag after the move, must be missing here. The inner query
    // sorts the ids so that the joined text is predictable.
    EXPECT_EQ(One(path_, "select group_concat(client_id) from (select client_id from "
                         "conference_participants where session_id = " +
                             std::to_string(open) + " order by client_id)"),
              "7,9");
    EXPECT_NE(stats_.GetActiveSessionId("room"), open);
    // A store never opened has nothing to move.
    EXPECT_TRUE(Fresh()->MoveOpenRun("room", "hall"));
}

TEST_F(StatisticsStore, ReviewsAreCheckedAndASecondOneReplacesTheFirst) {
    stats_.StartAttendance("room", "Room", 7);
    const int64_t now = Now();
    // User 9 took part in a run of "old" that ended more than a day ago.
    const int64_t old = Run("old", now, 3 * kDay, 100, {{9, 50}});
    (void)old;

    struct Case {
        const char* name;
        int64_t user;
        std::string tag;
        int rating;
        bool ok;
        std::string error;
    };
    const Case kCases[] = {
        {"rating 0", 7, "room", 0, false, "Invalid review"},
        {"rating 6", 7, "room", 6, false, "Invalid review"},
        {"no tag", 7, "", 3, false, "Invalid review"},
        {"user 0", 0, "room", 3, false, "Invalid review"},
        {"never joined", 8, "room", 3, false, "Conference session not found"},
        {"run ended over a day ago", 9, "old", 3, false, "Conference session not found"},
        {"present user", 7, "room", 4, true, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Starting from a leftover text shows that a successful call clears the error and does not
        // merely leave it alone.
        std::string error = "stale";
        EXPECT_EQ(stats_.SubmitReview(c.user, "Name", c.tag, c.rating, "ok", error), c.ok);
        EXPECT_EQ(error, c.error);
    }
    // Setting both times back to 1 makes the next write visible without waiting: the creation time
    // has to stay 1 while the update time moves on.
    Sql(path_, "update conference_reviews set created_at = 1, updated_at = 1");
    std::string error;
    // A name of blanks is stored as empty, and a comment of 2500 characters is cut to 2000.
    ASSERT_TRUE(stats_.SubmitReview(7, "   ", "room", 2, std::string(2500, 'x'), error));
    EXPECT_EQ(One(path_, "select count(*), rating, client_name, length(comment), created_at, "
                         "updated_at > 1 from conference_reviews",
                  6),
              "1|2||2000|1|1");
}

TEST_F(StatisticsStore, ADashboardOfAStoreNeverOpenedOrEmptyIsTheDefaultDocument) {
    // Compared as text, so key order and number form count too: nlohmann::json sorts object keys,
    // and averages held as floating point print as 0.0 while whole seconds print as 0.
    const std::string kDefault =
        R"({"daily":[],"feedback":{"average_rating":0.0,"count":0,"distribution":[0,0,0,0,0]},)"
        R"("participants":{"average_per_session":0.0,"participant_time_sec":0,"peak":0,)"
        R"("unique":0},"period_days":30,"recent":[],"sessions":{"active":0,)"
        R"("average_duration_sec":0,"total":0,"total_duration_sec":0}})";
    EXPECT_EQ(stats_.GetDashboard(), kDefault);
    auto never = Fresh();
    EXPECT_EQ(never->GetDashboard(), kDefault);
}

TEST_F(StatisticsStore, DashboardFiguresMatchTheStoredRows) {
    // Noon UTC, so that "12 days 23 hours ago" and "13 days 1 hour ago" fall on known dates.
    const int64_t now = (Now() / kDay) * kDay + kDay / 2;
    // The open run has no stored length; it counts as 600 s, from its start up to `now`.
    const int64_t open = Run("live", now, 600, -1, {{1, 0}, {2, 30}}, 2);
    // The peak of 3 is higher than the two participant rows, which shows that it is read from the
    // run and not counted from them.
    const int64_t done = Run("done", now, 3600, 1200, {{1, 500}, {3, 700}}, 3);
    Run("same-day", now, 7200, 60, {{4, 60}});
    // This run starts at 13:00 and the next one at 11:00 of the same UTC date, on either side of
    // noon 13 days ago. Only this one is expected in the daily series, so the cut is made at the
    // exact second and not at midnight.
    Run("edge-in", now, 12 * kDay + 23 * 3600, 10, {{5, 10}});
    Run("edge-out", now, 13 * kDay + 3600, 10, {{5, 10}});
    // Too old for the daily series but within the 30 days of the totals.
    Run("twenty", now, 20 * kDay, 100, {{6, 100}});
    // Outside the totals as well; it may show up only among the recent runs, and its rating of 1
    // must not reach the feedback figures.
    const int64_t forty = Run("forty", now, 40 * kDay, 100, {{7, 100}});
    Review(done, 1, 5, now - 100);
    Review(done, 3, 5, now - 50);
    Review(open, 2, 4, now - 10);
    Review(forty, 7, 1, now - 40 * kDay);

    const json d = json::parse(stats_.GetDashboard(now));
    EXPECT_EQ(d["period_days"], 30);
    // 30-day figures: every run but the forty-day one.
    EXPECT_EQ(d["sessions"]["total"], 6);
    EXPECT_EQ(d["sessions"]["active"], 1);
    EXPECT_EQ(d["sessions"]["total_duration_sec"], 600 + 1200 + 60 + 10 + 10 + 100);
    // 1980 s over 6 runs gives 330.
    EXPECT_EQ(d["sessions"]["average_duration_sec"], (600 + 1200 + 60 + 10 + 10 + 100) / 6);
    EXPECT_EQ(d["participants"]["peak"], 3);
    // Users 1 and 5 each appear in two runs but count once, leaving users 1 to 6.
    EXPECT_EQ(d["participants"]["unique"], 6);
    // User 1 of the open run counts its 600 s of presence so far.
    EXPECT_EQ(d["participants"]["participant_time_sec"],
              600 + 630 + 500 + 700 + 60 + 10 + 10 + 100);
    // Eight participant rows over six runs make 1.333, reported with one decimal. The comparison
    // allows only a few units in the last place, so the value must really be rounded.
    EXPECT_DOUBLE_EQ(d["participants"]["average_per_session"].get<double>(), 1.3);
    // The first slot is for rating 1 and the last for rating 5: one four and two fives.
    EXPECT_EQ(d["feedback"]["distribution"], json::parse("[0,0,0,1,2]"));
    EXPECT_EQ(d["feedback"]["count"], 3);
    // (5 + 5 + 4) / 3 = 4.667, rounded to two decimals.
    EXPECT_DOUBLE_EQ(d["feedback"]["average_rating"].get<double>(), 4.67);

    // The 13-day series: today (three runs) and the run of 12 days 23 hours ago.
    ASSERT_EQ(d["daily"].size(), 2u);
    // The series runs from oldest to newest and leaves out days without a call.
    EXPECT_EQ(d["daily"][0]["calls"], 1);
    EXPECT_EQ(d["daily"][1]["calls"], 3);
    EXPECT_EQ(d["daily"][1]["duration_sec"], 600 + 1200 + 60);
    EXPECT_DOUBLE_EQ(d["daily"][1]["average_rating"].get<double>(), 4.67);
    // Text order equals date order only while the date is written year first with padded fields.
    EXPECT_LT(d["daily"][0]["date"].get<std::string>(), d["daily"][1]["date"].get<std::string>());

    // Recent: newest first, the forty-day run included; an open run has ended_at 0.
    ASSERT_EQ(d["recent"].size(), 7u);
    const json& first = d["recent"][0];
    EXPECT_EQ(first["id"], open);
    EXPECT_EQ(first["ended_at"], 0);
    EXPECT_EQ(first["duration_sec"], 600);
    EXPECT_EQ(first["participants"], 2);
    EXPECT_EQ(d["recent"][6]["id"], forty);
    // Runs are ordered by their start, so the one begun 3600 s ago follows the open one begun 600
    // s ago.
    const json& second = d["recent"][1];
    ASSERT_EQ(second["reviews"].size(), 2u);
    EXPECT_EQ(second["reviews"][0]["client_id"], 3) << "latest updated first";
    EXPECT_EQ(second["reviews"][0]["created_at"], now - 50);
    EXPECT_EQ(second["feedback_count"], 2);
    EXPECT_DOUBLE_EQ(second["average_rating"].get<double>(), 5.0);

    // An independent reader of the same file agrees on the counts.
    const std::string since = std::to_string(now - 30 * kDay);
    // The printed result ends with a line break, hence the one added to the expected number.
    EXPECT_EQ(Shell(path_, "select count(*) from conference_sessions where started_at >= " +
                               since),
              d["sessions"]["total"].dump() + "\n");
    EXPECT_EQ(Shell(path_, "select count(distinct client_id) from conference_participants p join "
                           "conference_sessions s on s.id = p.session_id where s.started_at >= " +
                               since),
              d["participants"]["unique"].dump() + "\n");
    EXPECT_EQ(Shell(path_, "select count(*) from conference_reviews r join conference_sessions s "
                           "on s.id = r.session_id where s.started_at >= " +
                               since),
              d["feedback"]["count"].dump() + "\n");
}

TEST_F(StatisticsStore, BrokenTextInAStoredRowDoesNotCostTheDocument) {
    // The title is the bytes 'a', 0xFF, 'b', which is not valid UTF-8. By default nlohmann::json
    // throws when it writes such a string, so one bad row could cost the whole dashboard.
    Sql(path_,
        "insert into conference_sessions (conference_tag, conference_title, started_at, "
        "last_activity_at) values ('t', cast(x'61ff62' as text), 1, 1)");
    const json d = json::parse(stats_.GetDashboard());
    ASSERT_EQ(d["recent"].size(), 1u);
    // Just the first letter is checked, which leaves open how the bad byte is replaced. The run
    // dates from 1970 and is still listed, as recent runs have no age limit.
    EXPECT_EQ(d["recent"][0]["conference_title"].get<std::string>().front(), 'a');
}

}  // namespace

namespace {

// Another writer of the file (another connection, as another process would be) holds the
// database's write lock until Release.
class WriteLockHolder {
public:
    // A plain "begin" would take no lock until the first write; "immediate" takes the write lock
    // at once, so it is held when the constructor returns.
    explicit WriteLockHolder(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "begin immediate", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // May be called more than once: the null pointer marks the lock as already given back. The
    // commit writes nothing, it just ends the transaction.
    void Release() {
        if (db_ == nullptr) return;
        sqlite3_exec(db_, "commit", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }
    // Gives the lock back if a test leaves early, and does nothing after an explicit Release.
    ~WriteLockHolder() { Release(); }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace

// A join waiting for the database's write lock holds up no one else: reads of the store (the
// dashboard, the open run of another conference) answer at once from their snapshot, and the
// join completes once the lock is free.
TEST_F(StatisticsStore, AJoinWaitingForTheWriteLockHoldsUpNoRead) {
    // This run has to exist before the lock is taken, since its own writes would have to wait too.
    ASSERT_GT(stats_.StartAttendance("other", "Other", 3), 0);
    const int64_t otherRun = stats_.GetActiveSessionId("other");
    ASSERT_GT(otherRun, 0);

    WriteLockHolder holder(path_);
    // -1 means that the call has not returned yet; a successful join gives a positive id. It is
    // atomic because the thread writes it while the test polls it.
    std::atomic<int64_t> attendance{-1};
    std::thread join([&] { attendance = stats_.StartAttendance("room", "Room", 7); });
    // The join is under way (waiting on the lock, within its busy timeout of 5 s).
    const auto start = std::chrono::steady_clock::now();
    // Gives the join up to 200 ms to reach the lock, and stops sooner if it returns, which the
    // next assertion then reports.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200) &&
           attendance == -1) {
        std::this_thread::yield();
    }
    ASSERT_EQ(attendance, -1) << "the join did not wait for the lock";

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(stats_.GetActiveSessionId("other"), otherRun);
    const json doc = json::parse(stats_.GetDashboard());
    const auto took = std::chrono::steady_clock::now() - before;
    // A read queued behind the join would last until the busy timeout of 5 s, so one second tells
    // the two apart with room for a slow machine.
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(attendance, -1);  // still waiting: the reads did not wait behind it
    EXPECT_TRUE(doc.is_object());

    // The lock must go before the thread is awaited, or the join would wait until its timeout.
    holder.Release();
    join.join();
    EXPECT_GT(attendance, 0);
    EXPECT_GT(stats_.GetActiveSessionId("room"), 0);
}

// Joins and leaves from many threads at once, of one shared conference and of conferences of
// their own, leave the same rows as if they had run one after another: one run of the shared
// conference (everybody was in it together), one run per stay of the others.
TEST_F(StatisticsStore, ConcurrentJoinsAndLeavesKeepTheRowsRight) {
    constexpr int kThreads = 8;
    constexpr int kStays = 25;
    // Counts two meeting points: 8 when each thread has started, 16 when each has joined the
    // shared conference. Without the second, a thread could leave before another came, ending the
    // run early and starting a second one.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Each thread writes its own element and the test reads them after the threads have ended, so
    // no lock is needed.
    std::vector<int64_t> shared(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied, as the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            ++ready;
            while (!go) std::this_thread::yield();
            const int64_t user = 100 + t;
            shared[t] = stats_.StartAttendance("shared", "Shared", user);
            // Everyone joins the shared conference before anyone leaves it.
            ++ready;
            while (ready < 2 * kThreads) std::this_thread::yield();
            const std::string own = "own" + std::to_string(t);
            for (int i = 0; i < kStays; ++i) {
                const int64_t a = stats_.StartAttendance(own, own, user);
                EXPECT_GT(a, 0);
                // The user is alone in this conference, so each leave ends the run and the next
                // join has to open a new one.
                stats_.FinishAttendance(a);
            }
            stats_.FinishAttendance(shared[t]);
        });
    }
    while (ready < kThreads) std::this_thread::yield();
    go = true;
    for (auto& th : threads) th.join();

    for (int t = 0; t < kThreads; ++t) EXPECT_GT(shared[t], 0) << t;
    // One run, all 8 users present at its peak, none left open, and ended because it became empty.
    EXPECT_EQ(One(path_, "select count(*), max(peak_participants), sum(ended_at is null), "
                         "min(end_reason) from conference_sessions where conference_tag = "
                         "'shared'",
                  4),
              "1|8|0|empty");
    // 8 threads with 25 stays each make 200 runs, all ended.
    EXPECT_EQ(One(path_, "select count(*), sum(ended_at is null) from conference_sessions where "
                         "conference_tag like 'own%'",
                  2),
              std::to_string(kThreads * kStays) + "|0");
    // 8 shared rows and 200 of the threads' own make 208. Each was joined once, so the joins add
    // up to 208 too, and no connection may still count as live.
    EXPECT_EQ(One(path_, "select count(*), sum(join_count), sum(active_connections) from "
                         "conference_participants",
                  3),
              std::to_string(kThreads + kThreads * kStays) + "|" +
                  std::to_string(kThreads + kThreads * kStays) + "|0");
    EXPECT_EQ(One(path_, "select count(*), sum(left_at is null) from conference_attendance", 2),
              std::to_string(kThreads + kThreads * kStays) + "|0");
}
