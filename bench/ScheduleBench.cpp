// The work timer's conference jobs and the dashboard, on real SQLite files.
//
// Figures and their references from the same run:
// - one schedule check over 2,000 schedule rows (none due), beside stepping through the same
//   rows with the bare select: what the per-row date arithmetic costs on the timer thread;
// - one dashboard over 5,000 runs (30 days, 4 users and a review each), beside counting the
//   runs of the 30-day window: what the whole document costs compared to its cheapest figure.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/Logger.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/conference/ConferenceScheduler.h"
#include "processor/conference/ConferenceStatistics.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "support/RatioMain.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kSchedules = 2000;
constexpr int kRuns = 5000;

// Wall-clock Unix seconds, the unit of the time columns filled below.
int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Aborts on a failed database call, so no figure is ever measured on a half-filled file.
void Must(const db::result& r) {
    if (!r) std::abort();
}

// Declaration order counts: the directory comes first, then the path inside it, then the scheduler
// that is given this path. In reverse, the directory is the last to be destroyed. The table is
// created only in the constructor body, after the scheduler object exists, so the first check must
// come after construction.
struct Schedules {
    mvtest::TempDir dir;
    std::string main = dir.File("main.db");
    Processor::ClientContainer clients;
    Processor::ConferenceContainer conferences;
    Processor::ConferenceScheduler scheduler{clients,
                                             conferences,
                                             main,
                                             nullptr,
                                             Common::GetLogger(Common::kSystemLogger),
                                             Common::GetLogger(Common::kErrorLogger)};
    Schedules() {
        db::connection conn(db::dbms::sqlite, main);
        Must(db::exec(conn,
                      "create table conference_scheduler (id integer primary key autoincrement, "
                      "conference_id integer, schedule_time integer, weak_days integer, "
                      "time_limit integer)"));
        // One transaction around all inserts avoids a commit to disk for each of the 2,000 rows.
        db::transaction tr(conn);
        Must(tr.start());
        // Weekly rows at 03:00 UTC time of day on every weekday, one-time rows long past.
        for (int i = 0; i < kSchedules; ++i) {
            // Row i = 3 is weekly, with 10800 = 3 * 3600 seconds into the day and all seven day
            // bits set. Row i = 4 is one-time, with the absolute time 1000004 in January 1970 and
            // no day bits.
            Must(db::exec(conn,
                          "insert into conference_scheduler (conference_id, schedule_time, "
                          "weak_days, time_limit) values (?, ?, ?, 3600)",
                          i + 1, i % 2 ? int64_t{10800} : int64_t{1000000 + i},
                          i % 2 ? 0x7F : 0));
        }
        Must(tr.commit());
    }
};

Schedules& ScheduleFixture() {
    // Built on first use and shared by both schedule benchmarks, so they read the same rows, and
    // the filling stays outside the timed loops.
    static Schedules s;
    return s;
}

void BM_ScheduleCheck(benchmark::State& state) {
    Schedules& s = ScheduleFixture();
    // Noon UTC: no row is due.
    const int64_t now = (Now() / 86400) * 86400 + 43200;
    // The division cuts the time to midnight UTC and 43200 adds twelve hours, nine hours past the
    // weekly rows. The value is fixed before the loop, so every iteration checks the same moment.
    for (auto _ : state) s.scheduler.CheckTimeSchedules(now);
}
BENCHMARK(BM_ScheduleCheck)->Unit(benchmark::kMicrosecond);

void BM_ScheduleRowsRead(benchmark::State& state) {
    Schedules& s = ScheduleFixture();
    for (auto _ : state) {
        // Opening the connection and preparing the statement are inside the loop, so the reference
        // time includes both.
        db::connection conn(db::dbms::sqlite, s.main);
        db::query q(conn);
        q.prepare("select conference_id, schedule_time, weak_days, time_limit from "
                  "conference_scheduler");
        int64_t sum = 0;
        while (q.step()) sum += q.get_int64(1);
        Must(q.finish());
        // Makes the sum count as used, so the compiler cannot drop the column reads.
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_ScheduleRowsRead)->Unit(benchmark::kMicrosecond);

struct Dashboard {
    mvtest::TempDir dir;
    std::string path = dir.File("stats.db");
    Processor::ConferenceStatistics stats{Common::GetLogger(Common::kSystemLogger),
                                          Common::GetLogger(Common::kErrorLogger)};
    Dashboard() {
        // Open has to come first: the inserts below expect the tables to exist, and nothing here
        // creates them.
        if (!stats.Open(path)) std::abort();
        db::connection conn(db::dbms::sqlite, path);
        db::transaction tr(conn);
        Must(tr.start());
        const int64_t now = Now();
        for (int i = 0; i < kRuns; ++i) {
            // Spreads the runs evenly backwards from now, 2,592,000 / 5000 = 518.4 s apart. The
            // oldest, i = 4999, starts 2,591,481 s ago, just inside the 30 days. The product
            // reaches about 13 billion, hence the 64-bit i.
            const int64_t start = now - (int64_t{i} * 30 * 86400) / kRuns;
            // The tags repeat every 50 runs, so each of the 50 conferences gets 100 of them. The
            // id is i + 1, which the participant and review rows use as their session_id.
            Must(db::exec(conn,
                          "insert into conference_sessions (id, conference_tag, conference_title, "
                          "started_at, ended_at, peak_participants, last_activity_at) values "
                          "(?, ?, 'Title', ?, ?, 4, ?)",
                          i + 1, "c" + std::to_string(i % 50), start, start + 1800, start + 1800));
            for (int u = 0; u < 4; ++u) {
                // Client ids cycle through 1000 to 1299. Run i = 74 gets 1296 to 1299 and run 75
                // starts again at 1000, so the four users of one run are always different.
                Must(db::exec(conn,
                              "insert into conference_participants (session_id, client_id, "
                              "first_joined_at, connected_seconds, join_count) values (?, ?, ?, "
                              "1700, 1)",
                              i + 1, 1000 + (i * 4 + u) % 300, start));
            }
            // Ratings cycle through 1 to 5, giving 1,000 reviews of each value.
            Must(db::exec(conn,
                          "insert into conference_reviews (session_id, conference_tag, client_id, "
                          "client_name, rating, comment, created_at, updated_at) values (?, 't', "
                          "1000, 'U', ?, 'fine', ?, ?)",
                          i + 1, 1 + i % 5, start, start));
        }
        Must(tr.commit());
    }
};

Dashboard& DashboardFixture() {
    static Dashboard d;
    return d;
}

void BM_Dashboard(benchmark::State& state) {
    Dashboard& d = DashboardFixture();
    // The result is marked as used, so building the document cannot be optimized away.
    for (auto _ : state) benchmark::DoNotOptimize(d.stats.GetDashboard());
}
BENCHMARK(BM_Dashboard)->Unit(benchmark::kMicrosecond);

void BM_DashboardRunCount(benchmark::State& state) {
    Dashboard& d = DashboardFixture();
    // Taken after the fixture is built. The oldest run lies about 519 s inside the window at
    // filling time, so all 5,000 are counted as long as this starts within those minutes.
    const int64_t since = Now() - 30 * 86400;
    for (auto _ : state) {
        db::connection conn(db::dbms::sqlite, d.path);
        benchmark::DoNotOptimize(db::scalar<int64_t>(
            conn, "select count(*) from conference_sessions where started_at >= ?", since));
    }
}
BENCHMARK(BM_DashboardRunCount)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Each pair names a benchmark and then its reference. BENCHMARK registers under the function's
    // name, so renaming a function means changing the string here too.
    return mvbench::RunWithRatios(argc, argv,
                                  {{"BM_ScheduleCheck", "BM_ScheduleRowsRead"},
                                   {"BM_Dashboard", "BM_DashboardRunCount"}});
}
