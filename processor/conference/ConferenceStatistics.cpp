/*
 * Records in SQLite who attended which run of a conference, and the reviews of those runs. An
 * arrival joins the open run of its tag, or starts one, and yields an attendance id; handing that
 * id back at departure closes the attendance, and the departure that leaves nobody present ends
 * the run. Open has to succeed first: it publishes the path as its last step, and the other
 * database methods copy that path and do nothing while it is empty. Connections are local to a
 * call, so the path is the only changing state the instance itself holds.
 */
#include "processor/conference/ConferenceStatistics.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/LogText.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"

namespace Processor {
namespace {

// Run at every start, so each statement has to tolerate what is already there; for the same reason
// a column added to this text does not reach a table that exists. A null ended_at marks an open
// run and a null left_at an open attendance. The key on (session_id, client_id) in participants
// and the unique pair in reviews are what the upserts below rely on: without them their conflict
// clauses would be errors.
constexpr std::array<std::string_view, 8> kTables{
    "create table if not exists conference_sessions (id integer primary key autoincrement,"
    "conference_tag text not null,conference_title text not null default '',started_at integer "
    "not null,ended_at integer,peak_participants integer not null default 0,last_activity_at "
    "integer not null,end_reason text not null default '')",
    "create table if not exists conference_participants (session_id integer not null,client_id "
    "integer not null,first_joined_at integer not null,last_left_at integer,active_since "
    "integer not null default 0,connected_seconds integer not null default 0,active_connections "
    "integer not null default 0,join_count integer not null default 0,primary key (session_id, "
    "client_id))",
    "create table if not exists conference_attendance (id integer primary key autoincrement,"
    "session_id integer not null,client_id integer not null,joined_at integer not null,left_at "
    "integer)",
    "create table if not exists conference_reviews (id integer primary key autoincrement,"
    "session_id integer not null,conference_tag text not null,client_id integer not null,"
    "client_name text not null default '',rating integer not null check (rating between 1 and "
    "5),comment text not null default '',created_at integer not null,updated_at integer not "
    "null,unique (session_id, client_id))",
    "create index if not exists conference_sessions_started_idx on "
    "conference_sessions(started_at desc)",
    "create index if not exists conference_sessions_tag_idx on "
    "conference_sessions(conference_tag, started_at desc)",
    "create index if not exists conference_attendance_session_idx on "
    "conference_attendance(session_id)",
    "create index if not exists conference_reviews_session_idx on conference_reviews(session_id)"};

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What a previous process left open ends now: presences are folded into connected_seconds,
// attendances get their leave, runs end as 'server_restart'.
db::result CloseLeftOpen(db::connection& conn, int64_t now) {
    // One transaction for the three updates, with the commit reached only if all succeed, so that
    // no run is stored as ended while its participants still count as present.
    db::transaction tr(conn);
    db::result r = tr.start();
    if (r) {
        // The right-hand sides see the row as it was before the update, so active_since can be
        // read and reset in one statement. With active_since 1000 and now 1600, 600 seconds are
        // added; max(0, ...) keeps a clock that was set back from subtracting time.
        r = db::exec(conn,
                     "update conference_participants set connected_seconds = connected_seconds + "
                     "case when active_since > 0 then max(0, ? - active_since) else 0 end,"
                     "last_left_at = case when active_connections > 0 then ? else last_left_at "
                     "end,active_since = 0, active_connections = 0 where active_connections > 0",
                     now, now);
    }
    if (r) {
        r = db::exec(conn, "update conference_attendance set left_at = ? where left_at is null",
                     now);
    }
    if (r) {
        r = db::exec(conn,
                     "update conference_sessions set ended_at = ?, last_activity_at = ?, "
                     "end_reason = 'server_restart' where ended_at is null",
                     now, now);
    }
    if (r) r = tr.commit();
    return r;
}

}  // namespace

ConferenceStatistics::ConferenceStatistics(std::shared_ptr<spdlog::logger> system,
                                           std::shared_ptr<spdlog::logger> error)
    : system_(std::move(system)), error_(std::move(error)) {}

std::string ConferenceStatistics::Path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

bool ConferenceStatistics::Open(std::string_view path) {
    {
        std::lock_guard lock(mutex_);
        path_.clear();  // nothing is read or written until the tables are there
    }
    const std::string dbPath(path);
    const std::filesystem::path dir = std::filesystem::path(dbPath).parent_path();
    // A bare file name has an empty parent path and needs no directory. One that exists already is
    // no error to create_directories.
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            error_->critical("Can't create statistics database directory \"{0}\": {1}",
                             dir.string(), ec.message());
            return false;
        }
    }
    db::connection conn(db::dbms::sqlite, dbPath);
    if (!conn.is_ok()) {
        error_->critical(
            "Can't connect to statistics database \"{0}\", error code: {1:d}, "
            "message: {2}",
            dbPath, conn.get_result(), conn.get_error_message());
        return false;
    }
    // Returning here leaves path_ empty, so the store stays off and the other methods take their
    // early exits.
    if (const db::result r = db::exec_all(conn, kTables); !r) {
        error_->critical("Can't create the tables of statistics database \"{0}\": {1}", dbPath,
                         r.message());
        return false;
    }
    if (const db::result r = CloseLeftOpen(conn, NowSeconds()); !r) {
        // The store still works; the old rows stay open until the next start.
        error_->error("ConferenceStatistics :: Runs left open were not closed: {0}", r.message());
    }
    {
        std::lock_guard lock(mutex_);
        path_ = dbPath;
    }
    system_->info("Conference statistics database is ready (path: {0})", dbPath);
    return true;
}

int64_t ConferenceStatistics::GetActiveSessionId(std::string_view tag) {
    const std::string dbPath = Path();
    if (dbPath.empty() || tag.empty()) return 0;
    db::connection conn(db::dbms::sqlite, dbPath);
    // Ids grow with each insert, so the highest open one is the newest run. A failed read and a
    // missing row both end as 0.
    const auto id = db::scalar<int64_t>(conn,
                                        "select id from conference_sessions where conference_tag "
                                        "= ? and ended_at is null order by id desc limit 1",
                                        tag);
    return id.has_value() ? *id : 0;
}

bool ConferenceStatistics::MoveOpenRun(std::string_view from, std::string_view to) {
    const std::string dbPath = Path();
    if (dbPath.empty()) return true;
    db::connection conn(db::dbms::sqlite, dbPath);
    // Finding no open run under the old tag is no failure: the update then changes no row and the
    // result is still true. The run keeps its id, so attendances and participants need no change.
    const db::result r = db::exec(conn,
                                  "update conference_sessions set conference_tag = ? where "
                                  "conference_tag = ? and ended_at is null",
                                  to, from);
    if (!r) {
        error_->error("ConferenceStatistics :: Open run of {0} not moved to {1}: {2}",
                      Common::EscapeForLog(from), Common::EscapeForLog(to), r.message());
        return false;
    }
    return true;
}

}  // namespace Processor

namespace Processor {
namespace {

constexpr size_t kMaxTitle = 512;
constexpr size_t kMaxName = 256;
constexpr size_t kMaxComment = 2000;

std::string TrimmedTitle(std::string_view text) {
    return ConferenceStatistics::Trimmed(text, kMaxTitle);
}

// The id of the row the connection inserted last; 0 when it cannot be read.
int64_t LastRowId(db::connection& conn) {
    // SQLite keeps this value per connection, so it has to be asked on the connection that did the
    // insert, and before that connection inserts anything else.
    const auto id = db::scalar<int64_t>(conn, "select last_insert_rowid()");
    return id.has_value() ? *id : 0;
}

int64_t Now() { return NowSeconds(); }

}  // namespace

std::string ConferenceStatistics::Trimmed(std::string_view text, size_t max) {
    constexpr std::string_view kBlank = " \t\n\r";
    const size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kBlank);
    std::string_view out = text.substr(first, last - first + 1);
    if (out.size() <= max) return std::string(out);
    // Back off continuation bytes so that a multi-byte character is dropped whole.
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    // With max 4, "abcé" is five bytes; byte 4 is the second half of é, so cut steps back to 3,
    // where the character starts, and "abc" is returned. Reading out[max] is in range because the
    // text is longer than max here.
    return std::string(out.substr(0, cut));
}

bool ConferenceStatistics::SubmitReview(int64_t clientId, std::string_view clientName,
                                        std::string_view tag, int rating,
                                        std::string_view comment, std::string& error) {
    error.clear();
    const std::string dbPath = Path();
    if (tag.empty() || clientId < 1 || rating < 1 || rating > 5 || dbPath.empty()) {
        error = "Invalid review";
        return false;
    }
    db::connection conn(db::dbms::sqlite, dbPath, db::reuse::thread);
    const int64_t now = Now();
    // The join admits only users with a participant row in the run; that row outlives their
    // leaving, so they can review afterwards. The run must be open or have ended within 86400
    // seconds: one that ended at 100000 is still found at 186400 and no longer at 186401. The
    // latest start wins if several match.
    const auto run = db::scalar<int64_t>(
        conn,
        "select s.id from conference_sessions s join conference_participants p on p.session_id "
        "= s.id and p.client_id = ? where s.conference_tag = ? and (s.ended_at is null or "
        "s.ended_at >= ?) order by s.started_at desc limit 1",
        clientId, tag, now - 86400);
    if (!run.has_value() || *run == 0) {
        error = "Conference session not found";
        return false;
    }
    // On a second review, excluded holds the values this insert brought; the name, rating, comment
    // and updated_at are taken from it, while the row keeps its id and the created_at of the first
    // review.
    const db::result r = db::exec(
        conn,
        "insert into conference_reviews (session_id, conference_tag, client_id, client_name, "
        "rating, comment, created_at, updated_at) values (?, ?, ?, ?, ?, ?, ?, ?) on "
        "conflict(session_id, client_id) do update set client_name = excluded.client_name, "
        "rating = excluded.rating, comment = excluded.comment, updated_at = excluded.updated_at",
        *run, tag, clientId, Trimmed(clientName, kMaxName), rating, Trimmed(comment, kMaxComment),
        now, now);
    if (!r) {
        error_->error("ConferenceStatistics :: Review of {0} by {1:d} not saved: {2}", tag,
                      clientId, r.message());
        error = "Review not saved";
        return false;
    }
    system_->info(
        "Conference review saved (session_id: {0}, conference: {1}, client_id: {2}, rating: {3})",
        *run, tag, clientId, rating);
    return true;
}

int64_t ConferenceStatistics::StartAttendance(std::string_view tag, std::string_view title,
                                              int64_t clientId) {
    const std::string dbPath = Path();
    if (dbPath.empty() || tag.empty() || clientId <= 0) return 0;
    db::connection conn(db::dbms::sqlite, dbPath, db::reuse::thread);
    db::transaction tr(conn);
    db::result r = tr.start();
    // One reading of the clock for all rows, so the start of a new run and its first attendance
    // carry the same second.
    const int64_t now = Now();
    const std::string trimmed = TrimmedTitle(title);
    int64_t run = 0;
    if (r) {
        const auto open = db::scalar<int64_t>(
            conn,
            "select id from conference_sessions where conference_tag = ? and ended_at is null "
            "order by id desc limit 1",
            tag);
        // The status tells a failed read from an empty result. No open run leaves r good and run
        // at 0, which starts a new run below; a failed read must not do so, or a second run could
        // be opened beside the first.
        r = open.status();
        if (open.has_value()) run = *open;
    }
    if (r && run == 0) {
        r = db::exec(conn,
                     "insert into conference_sessions (conference_tag, conference_title, "
                     "started_at, peak_participants, last_activity_at) values (?, ?, ?, 0, ?)",
                     tag, trimmed, now, now);
        if (r) run = LastRowId(conn);
    }
    if (r) {
        // One row per user and run, however many sessions. A user present since 1000 who enters
        // again at 1300 keeps active_since 1000 and gets active_connections 2; had she left
        // before, active_since would become 1300 and the count 1. first_joined_at stays from the
        // first visit, and join_count grows in both cases.
        r = db::exec(conn,
                     "insert into conference_participants (session_id, client_id, "
                     "first_joined_at, active_since, active_connections, join_count) values "
                     "(?, ?, ?, ?, 1, 1) on conflict(session_id, client_id) do update set "
                     "active_since = case when active_connections <= 0 then excluded.active_since "
                     "else active_since end, active_connections = max(active_connections, 0) + 1, "
                     "join_count = join_count + 1",
                     run, clientId, now, now);
    }
    int64_t attendance = 0;
    if (r) {
        r = db::exec(conn,
                     "insert into conference_attendance (session_id, client_id, joined_at) "
                     "values (?, ?, ?)",
                     run, clientId, now);
        if (r) attendance = LastRowId(conn);
    }
    if (r) {
        // Has to follow the participant row, so that the count includes the newcomer. It counts
        // users, not connections, and max keeps the highest value reached. The latest arrival's
        // title replaces the stored one.
        r = db::exec(conn,
                     "update conference_sessions set last_activity_at = ?, conference_title = ?, "
                     "peak_participants = max(peak_participants, (select count(*) from "
                     "conference_participants where session_id = ? and active_connections > 0)) "
                     "where id = ?",
                     now, trimmed, run, run);
    }
    if (r) r = tr.commit();
    if (!r) {
        error_->error(
            "ConferenceStatistics :: Attendance not recorded (conference: {0}, "
            "client_id: {1:d}): {2}",
            tag, clientId, r.message());
        return 0;
    }
    return attendance;
}

void ConferenceStatistics::FinishAttendance(int64_t attendanceId) {
    const std::string dbPath = Path();
    if (dbPath.empty() || attendanceId <= 0) return;
    db::connection conn(db::dbms::sqlite, dbPath, db::reuse::thread);
    db::transaction tr(conn);
    db::result r = tr.start();
    int64_t run = 0;
    int64_t client = 0;
    if (r) {
        db::query q(conn);
        // The left_at condition makes a repeated call harmless: no row is found, run stays 0 and
        // the updates are skipped. The run and client come from the row, so the caller needs only
        // the id.
        q.prepare(
            "select session_id, client_id from conference_attendance where id = ? and left_at "
            "is null");
        db::bind(q, attendanceId);
        if (q.step()) {
            run = q.get_int64(0);
            client = q.get_int64(1);
        }
        r = q.finish();
    }
    const int64_t now = Now();
    if (r && run != 0) {
        r = db::exec(conn,
                     "update conference_attendance set left_at = ? where id = ? and left_at is "
                     "null",
                     now, attendanceId);
        // Overlapping sessions count once: with one from 1000 to 1600 and another from 1300 to
        // 1900, the first leave only lowers the count to 1, and the second adds 1900 - 1000 = 900
        // seconds, not 1200.
        if (r) {
            // Still present through another session: one connection less; otherwise the stay
            // ends and its seconds are counted.
            r = db::exec(conn,
                         "update conference_participants set connected_seconds = case when "
                         "active_connections > 1 then connected_seconds else connected_seconds + "
                         "max(0, ? - active_since) end, last_left_at = case when "
                         "active_connections > 1 then last_left_at else ? end, active_since = "
                         "case when active_connections > 1 then active_since else 0 end, "
                         "active_connections = case when active_connections > 1 then "
                         "active_connections - 1 else 0 end where session_id = ? and client_id = ?",
                         now, now, run, client);
        }
        int64_t remaining = 0;
        if (r) {
            // Counted after the update above, so a user whose last session just ended is no longer
            // included. If the count cannot be read, r turns bad and the run is not ended on a
            // remaining of 0 that nobody counted.
            const auto n = db::scalar<int64_t>(
                conn,
                "select count(*) from conference_participants where session_id = ? and "
                "active_connections > 0",
                run);
            r = n.status();
            if (n.has_value()) remaining = *n;
        }
        if (r && remaining > 0) {
            r = db::exec(conn, "update conference_sessions set last_activity_at = ? where id = ?",
                         now, run);
        } else if (r) {
            // The last one has left. A run ended here is not opened again: the next arrival under
            // the tag finds no open run and starts a new one. The ended_at condition keeps an end
            // that was already recorded.
            r = db::exec(conn,
                         "update conference_sessions set ended_at = ?, last_activity_at = ?, "
                         "end_reason = 'empty' where id = ? and ended_at is null",
                         now, now, run);
        }
    }
    if (r) r = tr.commit();
    if (!r) {
        error_->error("ConferenceStatistics :: Attendance {0:d} not finished: {1}", attendanceId,
                      r.message());
    }
}

}  // namespace Processor
