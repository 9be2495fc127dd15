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
