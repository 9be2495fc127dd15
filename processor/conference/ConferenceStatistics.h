#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace Processor {

// Conference statistics (runs, participants, attendance, reviews) in their own database, and
// the administration dashboard built from them. Owned by the core. Any thread: every
// read-then-write runs in one immediate transaction, so the database's own write lock (with its
// busy timeout) keeps writers apart, within the process and across processes; no lock of the
// instance is held across a database step, so a join is never held up by a dashboard being read
// or by the lock of an unrelated step. Times are whole seconds since the epoch, 64-bit
// throughout.
class ConferenceStatistics {
public:
    ConferenceStatistics(std::shared_ptr<spdlog::logger> system,
                         std::shared_ptr<spdlog::logger> error);
    ConferenceStatistics(const ConferenceStatistics&) = delete;
    ConferenceStatistics& operator=(const ConferenceStatistics&) = delete;

    // Opens (creating when missing) the statistics database, its tables and indexes, and closes
    // what a previous process left open (end reason 'server_restart'). False, logged, when the
    // database cannot be opened or its tables cannot be created.
    bool Open(std::string_view path);

    // A session of the user entered the conference: opens the conference's run when none is
    // open, counts the user present and records the attendance. The attendance id, 0 when
    // nothing was recorded (not open, empty tag, user id not above 0, a failed write).
    int64_t StartAttendance(std::string_view tag, std::string_view title, int64_t clientId);
    // The attendance ended; the run ends when nobody is present any more. Nothing for ids not
    // above 0 and attendances already finished.
    void FinishAttendance(int64_t attendanceId);
    // The id of the conference's newest run that has not ended; 0 when there is none, for an
    // empty tag, or when the database cannot be read. Any thread.
    int64_t GetActiveSessionId(std::string_view tag);
    // The conference's open run goes with it to another tag (its rename, or the setting aside
    // of what an earlier conference left under a tag a new one takes), so that stays under the
    // old tag start a run of their own. Ended runs keep the tag they ran under. False, logged,
    // when the database could not be changed; true when the store is not open.
    bool MoveOpenRun(std::string_view from, std::string_view to);

    // Saves the user's review of the newest run of the conference they took part in (open, or
    // ended at most a day ago); a second review of the same run replaces the first. False with
    // error "Invalid review" (empty tag, user id below 1, rating outside 1..5, store not open)
    // or "Conference session not found".
    bool SubmitReview(int64_t clientId, std::string_view clientName, std::string_view tag,
                      int rating, std::string_view comment, std::string& error);

    // The dashboard document (compact JSON): 30-day totals, a 13-day series by UTC date and the
    // 25 newest runs with their reviews. The default document when the store was never opened
    // or cannot be read. `now` is for tests; 0 reads the clock.
    std::string GetDashboard(int64_t now = 0) const;

    // Strips space, tab, line feed and carriage return at both ends, then cuts to at most `max`
    // bytes without splitting a UTF-8 sequence.
    static std::string Trimmed(std::string_view text, size_t max);

private:
    // The database's path; empty before Open. Copied under the mutex, which guards nothing else.
    std::string Path() const;

    mutable std::mutex mutex_;
    std::string path_;  // guarded by mutex_
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
};

}  // namespace Processor
