// The administration dashboard document, built from the statistics database in one read
// transaction, so that its figures come from one moment of the writes (which go on meanwhile).
#include <chrono>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "processor/conference/ConferenceStatistics.h"

namespace Processor {
namespace {

// Turns the stored conference runs, participants and reviews into one JSON document. GetDashboard
// starts from zero-filled defaults, opens the database, begins a transaction and passes the same
// document and one shared status through AddTotals, AddFeedback, AddDaily and AddRecent, which
// each fill their own keys. The four do not depend on one another's order, but all must run
// between the begin and the rollback to see one state. A statement that fails leaves the defaults
// or the rows read so far, and only the first failure is logged, at the end.
constexpr int64_t kDay = 86400;
// Window of the totals and the feedback, counted back from `now` and applied to the start of a
// run; the document also carries it as period_days.
constexpr int64_t kPeriodDays = 30;
// With `now` on the 20th at 15:00 the series reaches back to the 7th at 15:00, so 13 days of
// seconds touch 14 calendar dates.
constexpr int64_t kSeriesDays = 13;
// The only bound of the recent list: it has no time window, so runs older than the period can
// appear in it.
constexpr int kRecentRuns = 25;

// Keeps the first failure of the document's statements; the figures read before it stay.
void Keep(db::result& first, db::result r) {
    if (first && !r) first = std::move(r);
}

// Halves go away from zero: 4.125 gives 4.13.
double Rounded(double value, double scale) { return std::round(value * scale) / scale; }

// Gives every key a value of its final type, so that a reader finds the same shape when there is
// no database or a statement fails.
nlohmann::json DefaultDocument() {
    nlohmann::json doc;
    doc["period_days"] = kPeriodDays;
    doc["sessions"] = {{"total", 0}, {"active", 0}, {"total_duration_sec", 0},
                       {"average_duration_sec", 0}};
    doc["participants"] = {
        {"unique", 0}, {"participant_time_sec", 0}, {"peak", 0}, {"average_per_session", 0.0}};
    doc["feedback"] = {
        {"count", 0}, {"average_rating", 0.0}, {"distribution", {0, 0, 0, 0, 0}}};
    // Set to an empty array explicitly: left unset, a list without rows would be missing from the
    // document.
    doc["daily"] = nlohmann::json::array();
    doc["recent"] = nlohmann::json::array();
    return doc;
}

// Presence time of one participant row, as an SQL expression over alias p, now bound first.
#define MV_PRESENCE                                                                   \
    "p.connected_seconds + case when p.active_connections > 0 then max(0, ? - "       \
    "p.active_since) else 0 end"

// Fills the sessions and participants keys for runs started at or after `since`. A run still open
// is measured up to `now`: started at 1000 and read at 1600, it counts 600 seconds.
void AddTotals(db::connection& conn, nlohmann::json& doc, int64_t now, int64_t since,
               db::result& status) {
    // Kept outside the first query's scope because the second one divides by it; it stays 0 when
    // the first query gives no row.
    int64_t runs = 0;
    db::query q(conn);
    // The inner max(0, ...) keeps a run whose start lies after its end or after `now` from taking
    // time off the sum, and the coalesce calls turn the NULL of an empty table into 0.
    q.prepare(
        "select count(*), sum(case when ended_at is null then 1 else 0 end),coalesce(sum(max(0, "
        "coalesce(ended_at, ?) - started_at)), 0),coalesce(avg(max(0, coalesce(ended_at, ?) - "
        "started_at)), 0),coalesce(max(peak_participants), 0) from conference_sessions where "
        "started_at >= ?");
    db::bind(q, now, now, since);
    // An aggregate without "group by" gives one row even when no run matches, so no row here means
    // a failure.
    if (q.step()) {
        runs = q.get_int64(0);
        auto& s = doc["sessions"];
        s["total"] = runs;
        s["active"] = q.get_int64(1);
        s["total_duration_sec"] = q.get_int64(2);
        // The fraction is cut, not rounded: runs of 100 and 201 seconds average 150.5 and are
        // shown as 150.
        s["average_duration_sec"] = static_cast<int64_t>(q.get_double(3));
        doc["participants"]["peak"] = q.get_int64(4);
    }
    Keep(status, q.finish());

    db::query p(conn);
    // A client present in two runs counts once in the distinct count but gives two rows to
    // count(*). The placeholder inside MV_PRESENCE stands before the one in the where clause,
    // hence `now` is bound before `since`.
    p.prepare("select count(distinct p.client_id),coalesce(sum(" MV_PRESENCE
              "), 0),count(*) from conference_participants p join conference_sessions s on s.id "
              "= p.session_id where s.started_at >= ?");
    db::bind(p, now, since);
    if (p.step()) {
        auto& out = doc["participants"];
        out["unique"] = p.get_int64(0);
        out["participant_time_sec"] = p.get_int64(1);
        const double rows = static_cast<double>(p.get_int64(2));
        // Participant rows per run with one decimal: 7 rows over 3 runs give 2.333, shown as 2.3.
        // The test avoids a division by zero when there was no run.
        out["average_per_session"] = runs >= 1 ? Rounded(rows / runs, 10) : 0.0;
    }
    Keep(status, p.finish());
}

// Reads one row per rating and derives count, average and distribution from the same rows, so the
// three agree with each other.
void AddFeedback(db::connection& conn, nlohmann::json& doc, int64_t since,
                 db::result& status) {
    int64_t distribution[5] = {0, 0, 0, 0, 0};
    int64_t count = 0;
    double weighted = 0;
    db::query q(conn);
    q.prepare(
        "select r.rating, count(*) from conference_reviews r join conference_sessions s on s.id "
        "= r.session_id where s.started_at >= ? group by r.rating order by r.rating");
    db::bind(q, since);
    while (q.step()) {
        const int rating = q.get_int32(0);
        const int64_t n = q.get_int64(1);
        // A rating outside 1 to 5 has no slot in the array; skipping it here also keeps it out of
        // the count and the average.
        if (rating < 1 || rating > 5) continue;
        distribution[rating - 1] = n;
        count += n;
        weighted += static_cast<double>(rating) * static_cast<double>(n);
    }
    Keep(status, q.finish());
    auto& f = doc["feedback"];
    f["count"] = count;
    // Two fives and one four give 14 / 3 = 4.667, shown as 4.67.
    f["average_rating"] = count >= 1 ? Rounded(weighted / count, 100) : 0.0;
    f["distribution"] = distribution;
}

// Builds the series in three passes: the first creates an entry for each date that had a run, the
// next two fill in presence time and rating. Dates without a run get no entry.
void AddDaily(db::connection& conn, nlohmann::json& doc, int64_t now, db::result& status) {
    const int64_t from = now - kSeriesDays * kDay;
    // Keyed by the date as YYYY-MM-DD, whose text order is also the order in time, so the final
    // loop writes the oldest day first.
    std::map<std::string, nlohmann::json> days;
    {
        db::query q(conn);
        // strftime with 'unixepoch' and no further modifier gives UTC dates. A run belongs wholly
        // to the date it started on, even when it ends after midnight.
        q.prepare(
            "select strftime('%Y-%m-%d', started_at, 'unixepoch') as day, count(*),sum(max(0, "
            "coalesce(ended_at, ?) - started_at)) from conference_sessions where started_at >= ? "
            "group by day order by day");
        db::bind(q, now, from);
        while (q.step()) {
            const std::string day = q.get_string(0);
            days[day] = {{"date", day},
                         {"calls", q.get_int64(1)},
                         {"duration_sec", q.get_int64(2)},
                         {"participant_time_sec", 0},
                         {"average_rating", 0.0}};
        }
        Keep(status, q.finish());
    }
    {
        db::query q(conn);
        q.prepare("select strftime('%Y-%m-%d', s.started_at, 'unixepoch') as day,sum(" MV_PRESENCE
                  ") from conference_participants p join conference_sessions s on s.id = "
                  "p.session_id where s.started_at >= ? group by day");
        db::bind(q, now, from);
        while (q.step()) {
            // Only adds to days the first pass made: should that pass have failed, the figures are
            // dropped rather than shown beside a false zero of calls.
            if (auto it = days.find(q.get_string(0)); it != days.end())
                it->second["participant_time_sec"] = q.get_int64(1);
        }
        Keep(status, q.finish());
    }
    {
        db::query q(conn);
        q.prepare(
            "select strftime('%Y-%m-%d', s.started_at, 'unixepoch') as day, avg(r.rating) from "
            "conference_reviews r join conference_sessions s on s.id = r.session_id where "
            "s.started_at >= ? group by day");
        db::bind(q, from);
        while (q.step()) {
            if (auto it = days.find(q.get_string(0)); it != days.end())
                it->second["average_rating"] = Rounded(q.get_double(1), 100);
        }
        Keep(status, q.finish());
    }
    for (auto& [day, entry] : days) doc["daily"].push_back(std::move(entry));
}

// Lists the latest runs, newest first, each with its own figures and all its reviews.
void AddRecent(db::connection& conn, nlohmann::json& doc, int64_t now, db::result& status) {
    db::query q(conn);
    q.prepare(
        "select s.id, s.conference_tag, s.conference_title, s.started_at, coalesce(s.ended_at, "
        "0),max(0, coalesce(s.ended_at, ?) - s.started_at), s.peak_participants,(select count(*) "
        "from conference_participants p where p.session_id = s.id),(select coalesce(sum(" MV_PRESENCE
        "), 0) from conference_participants p where p.session_id = s.id),(select count(*) from "
        "conference_reviews r where r.session_id = s.id),(select coalesce(avg(r.rating), 0) from "
        "conference_reviews r where r.session_id = s.id) from conference_sessions s order by "
        "s.started_at desc limit ?");
    // The first `now` closes the duration of a run still open, the second belongs to MV_PRESENCE;
    // the order follows the placeholders in the text.
    db::bind(q, now, now, kRecentRuns);
    // Prepared once and bound anew for each run, while the outer query is still being stepped;
    // hence a query object of its own.
    db::query reviews(conn);
    reviews.prepare(
        "select client_id, client_name, rating, comment, updated_at from conference_reviews "
        "where session_id = ? order by updated_at desc");
    while (q.step()) {
        const int64_t id = q.get_int64(0);
        nlohmann::json run = {{"id", id},
                              {"conference_tag", q.get_string(1)},
                              {"conference_title", q.get_string(2)},
                              {"started_at", q.get_int64(3)},
                              {"ended_at", q.get_int64(4)},
                              {"duration_sec", q.get_int64(5)},
                              {"peak_participants", q.get_int64(6)},
                              {"participants", q.get_int64(7)},
                              {"participant_time_sec", q.get_int64(8)},
                              {"feedback_count", q.get_int64(9)},
                              {"average_rating", Rounded(q.get_double(10), 100)},
                              {"reviews", nlohmann::json::array()}};
        db::bind(reviews, id);
        while (reviews.step()) {
            run["reviews"].push_back({{"client_id", reviews.get_int64(0)},
                                      {"client_name", reviews.get_string(1)},
                                      {"rating", reviews.get_int64(2)},
                                      {"comment", reviews.get_string(3)},
                                      {"created_at", reviews.get_int64(4)}});
        }
        Keep(status, reviews.finish());
        doc["recent"].push_back(std::move(run));
    }
    Keep(status, q.finish());
}

#undef MV_PRESENCE

}  // namespace

// Returns the document as text in every case; a failure shows only in the log and in figures left
// at their defaults.
std::string ConferenceStatistics::GetDashboard(int64_t now) const {
    nlohmann::json doc = DefaultDocument();
    const std::string dbPath = Path();
    if (dbPath.empty()) return doc.dump();
    // Zero asks for the current time; any other value is taken as the moment to report on, in
    // seconds since the epoch.
    if (now == 0) {
        now = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    }
    // A database that cannot be read gives no rows: the defaults stay.
    db::connection conn(db::dbms::sqlite, dbPath, db::reuse::thread);
    if (conn.is_ok()) {
        const int64_t since = now - kPeriodDays * kDay;
        // A deferred transaction that only reads: one snapshot, and writers are not held up.
        const bool snapshot = static_cast<bool>(db::exec(conn, "begin"));
        db::result status;
        AddTotals(conn, doc, now, since, status);
        AddFeedback(conn, doc, since, status);
        AddDaily(conn, doc, now, status);
        AddRecent(conn, doc, now, status);
        // Nothing was written, so a rollback is enough to end the transaction; the connection is
        // reused by the thread and must not keep it open.
        if (snapshot) (void)db::exec(conn, "rollback");
        if (!status) {
            error_->error("ConferenceStatistics :: Dashboard read incomplete: {0}",
                          status.message());
        }
    }
    // Text cut from outside input may hold broken UTF-8: it is written with replacement
    // characters rather than failing the whole document.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace Processor
