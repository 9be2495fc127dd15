#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
class ConferenceContainer;

// The index of finished recordings in records.db: recorder nodes report each recording's
// artifact (report, manifest, events and further files, each a stored object) in a job event;
// the index keeps one row per recording, scopes the stored objects it names to the recorded
// conference ("recording:<tag>") and tells whoever registered for finished recordings. The
// archive lists the rows, newest first.
//
// Place: a recording belongs to the conference its job was made for (the conference's id,
// carried by the job), not to the tag. It is indexed and scoped under the tag that conference
// holds now (a renamed one's new tag), or, once the conference is gone, where the index saw its
// state go when its tag was set aside for the tag's next holder (or still under the tag while
// nobody has taken it); when that is unknown, or the job names no conference, under a key of its
// own that no conference can hold. So a recording reported after its conference gave up its
// tag never opens to the conference that holds the tag next. A recording indexed before keeps
// its row's place, which moves with its conference's state. A row is known by the job id, the
// job's conference and the run recorded together: a job id that comes again for another
// conference is another recording and never takes the earlier one's place or row.
//
// Trust: an artifact counts only for the recording job that the reporting link holds (the
// worker-node manager passes on only reports from that link, and recording jobs go only to
// recorder nodes); the job it names must be that job, its conference the job's conference, and
// every stored object it names a finished upload of the job's account made during the job.
// The row and the new scopes of the objects are written in one transaction: both or neither.
//
// Threads: IndexFromCanEvent, FollowConference, MoveConference and Archive may run on any number
// of threads at once; each call opens its own connections. One mutex orders the placing and
// writing of an artifact against the moves of conference state (which the conference area runs
// under its tag lock) and the following of conferences; under it the conference registry is
// asked, and nothing else is called. SetPaths, EnsureDatabase, RepairStorageScopes and
// SetReadyHandler run on the start-up thread before any worker is served.
class RecordingIndex {
public:
    // What the index needs to know of a recording job the worker-node manager holds.
    struct HeldJob {
        std::string job_type;
        std::string conference_tag;         // the payload's
        int64_t conference_session_id = 0;  // the payload's; 0 when none
        int64_t uploader = 0;    // user behind the payload's access token; 0 when none is valid
        int64_t created_at = 0;  // Unix seconds
        // The conference the job was made for (the server's, from FollowConference); 0 when
        // the job names none.
        int64_t conference_id = 0;
    };
    // The held job of this id; empty when the manager holds none.
    using JobLookup = std::function<std::optional<HeldJob>(const std::string& jobId)>;
    // A recording as indexed: the compact artifact text, the tag or key it is indexed under and
    // the conference its job was made for (0 when none).
    struct Indexed {
        std::string artifact;
        std::string conference_tag;
        int64_t conference_id = 0;
    };
    // Told every recording indexed or found unchanged, on the indexing thread after the commit.
    // An exception it throws is logged as an indexing failure.
    using ReadyHandler = std::function<void(const Indexed& recording)>;

    // `conferences` (may be null: no conference is live) is asked where a job's conference is.
    RecordingIndex(JobLookup jobs, const ConferenceContainer* conferences,
                   std::shared_ptr<spdlog::logger> system, std::shared_ptr<spdlog::logger> error);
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
    // The id of the live conference holding the tag (0 when none), which the index follows
    // from now on: a recording of its jobs is placed wherever the conference's state goes. At
    // most kMaxFollowed conferences are followed; the oldest is let go first.
    int64_t FollowConference(std::string_view tag);
    // The recordings of the conference tagged `from` are indexed under `to` instead (their
    // objects' scopes are the storage's to move), and a followed conference whose state was
    // under `from` is followed there; true once committed or without records.db.
    bool MoveConference(std::string_view from, std::string_view to);
    // The archive document: first every artifact event still held in the worker-node
    // manager's statistics (its JSON text) is offered to the indexing again, then the 500
    // newest rows are listed. Trouble shows only inside the document.
    std::string Archive(std::string_view canStats);
    // The same with the statistics of this manager, read only when records.db is set.
    std::string Archive(CanManager& can);

    // The distinct stored-object ids an artifact names, in byte order.
    static std::set<std::string> BlobIds(const nlohmann::json& artifact);

    static constexpr size_t kMaxFollowed = 4096;

private:
    struct Report;
    // Where a followed conference's state is, and when it was followed (for letting go).
    struct Followed {
        std::string tag;
        uint64_t order = 0;
    };
    void Index(const nlohmann::json& report);
    // The artifact of an artifact report (false passes the report over, with the warning its
    // kind calls for), then the report read whole (false: refused and logged).
    bool ArtifactOf(const nlohmann::json& report, nlohmann::json& data) const;
    bool Read(const nlohmann::json& report, const nlohmann::json& data, Report& r) const;
    // Checks the artifact against the job the reporting link holds; false (logged) refuses it.
    bool Verify(Report& r) const;
    // Places the recording and writes the scopes and the row in one transaction, under
    // placeMutex_; true when the ready handler is due.
    bool Write(Report& r);
    // Inside that transaction: the tag or key the recording is indexed under (r.place); false
    // when records.db cannot be read.
    bool Place(db::connection& conn, Report& r) const;
    // Inside it too: checks each object is the job's upload and scopes it.
    bool ScopeObjects(db::connection& conn, const Report& r) const;
    // Inside it too: the row, unless the same artifact is there already (`unchanged`).
    bool WriteRow(db::connection& conn, const Report& r, bool& unchanged) const;
    void OfferHeldEvents(std::string_view canStats);

    const JobLookup jobs_;
    const ConferenceContainer* const conferences_;
    ReadyHandler ready_;
    std::string recordsPath_;
    std::string storagePath_;
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    std::mutex placeMutex_;
    std::map<int64_t, Followed> followed_;  // by conference id; guarded by placeMutex_
    uint64_t followOrder_ = 0;              // guarded by placeMutex_
};

}  // namespace Processor
