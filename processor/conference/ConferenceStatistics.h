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

// Conference statistics (runs, participants, attendance, reviews) in their own database. Owned
// by the core. This build prepares the database; recording statistics arrives with the
// conference subsystem.
class ConferenceStatistics {
public:
    ConferenceStatistics(std::shared_ptr<spdlog::logger> system,
                         std::shared_ptr<spdlog::logger> error);
    ConferenceStatistics(const ConferenceStatistics&) = delete;
    ConferenceStatistics& operator=(const ConferenceStatistics&) = delete;

    // Opens (creating when missing) the statistics database and its tables. False, logged,
    // when the database cannot be opened or its tables cannot be created.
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

private:
    std::mutex mutex_;
    std::string path_;  // guarded by mutex_
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
};

}  // namespace Processor
