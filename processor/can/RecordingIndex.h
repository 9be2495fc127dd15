#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}
namespace db {
class connection;
}

namespace Processor {

class CanManager;

// The index of finished recordings in records.db: recorder nodes report each recording's
// artifact (report, manifest, events and further files, each a stored object) in a job event;
// the index keeps one row per recording, scopes the stored objects it names to the recorded
// conference ("recording:<tag>") and tells whoever registered for finished recordings. The
// archive lists the rows, newest first.
//
// Trust: an artifact counts only for the recording job that the reporting link holds (the
// worker-node manager passes on only reports from that link, and recording jobs go only to
// recorder nodes); the job it names must be that job, its conference the job's conference, and
// every stored object it names a finished upload of the job's account made during the job.
// The row and the new scopes of the objects are written in one transaction: both or neither.
//
// Threads: IndexFromCanEvent and Archive may run on any number of threads at once; each call
// opens its own connections and holds no lock. SetPaths, EnsureDatabase,
// RepairStorageScopes and SetReadyHandler run on the start-up thread before any worker is
// served.
class RecordingIndex {
public:
    // What the index needs to know of a recording job the worker-node manager holds.
    struct HeldJob {
        std::string job_type;
        std::string conference_tag;         // the payload's
        int64_t conference_session_id = 0;  // the payload's; 0 when none
        int64_t uploader = 0;    // user behind the payload's access token; 0 when none is valid
        int64_t created_at = 0;  // Unix seconds
    };
    // The held job of this id; empty when the manager holds none.
    using JobLookup = std::function<std::optional<HeldJob>(const std::string& jobId)>;
    // Told the compact artifact text of every recording indexed or found unchanged, on the
    // indexing thread after the commit. An exception it throws is logged as an indexing failure.
    using ReadyHandler = std::function<void(const std::string& artifact)>;

    RecordingIndex(JobLookup jobs, std::shared_ptr<spdlog::logger> system,
                   std::shared_ptr<spdlog::logger> error);
    ~RecordingIndex();
    RecordingIndex(const RecordingIndex&) = delete;
    RecordingIndex& operator=(const RecordingIndex&) = delete;

    // The records database and the storage database; an empty path switches off what needs it.
    void SetPaths(std::string recordsDbPath, std::string storageDbPath);
    const std::string& RecordsPath() const { return recordsPath_; }
    // Replaces the handler; an empty one removes it.
    void SetReadyHandler(ReadyHandler handler);

    // Creates records.db and its table, or adds what an older file lacks. False (logged
    // critical) when its folder cannot be made or the file cannot be opened.
    bool EnsureDatabase();
    // SetPaths, then EnsureDatabase: the start's one call.
    bool Open(std::string recordsDbPath, std::string storageDbPath);
    // One worker job report (its JSON text). Anything but an artifact report is passed over;
    // a refused artifact is logged as a warning. Never throws.
    void IndexFromCanEvent(std::string_view event);
    // Gives the objects of every indexed recording their recording scope again.
    void RepairStorageScopes();
    // The recordings of the conference tagged `from` are indexed under `to` instead (their
    // objects' scopes are the storage's to move); true once committed or without records.db.
    bool MoveConference(std::string_view from, std::string_view to);
    // The archive document: first every artifact event still held in the worker-node
    // manager's statistics (its JSON text) is offered to the indexing again, then the 500
    // newest rows are listed. Trouble shows only inside the document.
    std::string Archive(std::string_view canStats);
    // The same with the statistics of this manager, read only when records.db is set.
    std::string Archive(CanManager& can);

    // The distinct stored-object ids an artifact names, in byte order.
    static std::set<std::string> BlobIds(const nlohmann::json& artifact);

private:
    struct Report;
    void Index(const nlohmann::json& report);
    // The artifact of an artifact report (false passes the report over, with the warning its
    // kind calls for), then the report read whole (false: refused and logged).
    bool ArtifactOf(const nlohmann::json& report, nlohmann::json& data) const;
    bool Read(const nlohmann::json& report, const nlohmann::json& data, Report& r) const;
    // Checks the artifact against the job the reporting link holds; false (logged) refuses it.
    bool Verify(Report& r) const;
    // Writes the scopes and the row in one transaction; true when the ready handler is due.
    bool Write(const Report& r);
    // Inside that transaction: checks each object is the job's upload and scopes it.
    bool ScopeObjects(db::connection& conn, const Report& r) const;
    // Inside it too: the row, unless the same artifact is there already (`unchanged`).
    bool WriteRow(db::connection& conn, const Report& r, bool& unchanged) const;
    void OfferHeldEvents(std::string_view canStats);

    const JobLookup jobs_;
    ReadyHandler ready_;
    std::string recordsPath_;
    std::string storagePath_;
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
};

}  // namespace Processor
