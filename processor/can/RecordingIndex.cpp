/*
 * Turns job events that announce a finished recording into rows of the recordings table and gives
 * the stored objects they name a scope of "recording:" plus the conference's place.
 * IndexFromCanEvent parses an event and Index passes it through ArtifactOf, Read, Verify and
 * Write, each of which can refuse it; Write then runs Place, ScopeObjects and WriteRow in one
 * transaction. FollowConference, MoveConference and Write share placeMutex_, which guards the
 * followed conferences and keeps a move from falling between placing and writing.
 * RepairStorageScopes derives the scopes again from the rows. SetPaths has to come first, as
 * reports are refused while the records path is empty.
 */
#include "processor/can/RecordingIndex.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/JsonParse.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/transaction.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/SetAsideKey.h"

namespace Processor {
namespace {

using nlohmann::json;

constexpr std::string_view kArtifactReady = "artifact_ready";
constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kSchema = "meridvolta.recording.artifact.v1";
constexpr std::string_view kScopePrefix = "recording:";
constexpr std::string_view kRecordingJobPrefix = "recording.";
// Scopes a finished upload has before anything claims it.
constexpr std::string_view kUploadScopes[] = {"upload", "manual"};
// Object ids in our own warnings are cut to this many bytes.
constexpr size_t kLoggedIdBytes = 64;

// The last condition skips an object that already has the scope, so its updated_at stays as it is;
// coalesce lets a null scope compare as empty text. The scope is therefore bound twice, first and
// last.
constexpr std::string_view kScopeUpdate =
    "update blobs set scope = ?, updated_at = ? where id = ? and state = 1 and "
    "coalesce(scope, '') != ?";
// The same on the storage database attached to a records connection.
constexpr std::string_view kAttachedScopeUpdate =
    "update storage.blobs set scope = ?, updated_at = ? where id = ? and state = 1 and "
    "coalesce(scope, '') != ?";
// The column order must match the bind call in WriteRow. The "main." prefix keeps the statement on
// the records database when the storage database is attached to the same connection.
constexpr std::string_view kInsert =
    "insert or replace into main.recordings (id, job_id, conference_tag, conference_session_id, "
    "profile, status, started_at_ms, ended_at_ms, duration_ms, output_dir, report_blob_id, "
    "report_url, report_jsonl_blob_id, report_jsonl_url, manifest_blob_id, manifest_url, "
    "events_blob_id, events_url, artifact_json, created_at, updated_at, conference_id) values (?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A recording's row: its id, the conference its job was made for and the run recorded (the
// table's key, so the insert replaces only this row).
constexpr const char* kRowOfRecording =
    " where id = ? and conference_id = ? and conference_session_id = ?";

// The text members an artifact copies into columns of the same names, in column order.
constexpr const char* kDataTexts[] = {
    "output_dir",           "report_blob_id",   "report_url",
    "report_jsonl_blob_id", "report_jsonl_url", "manifest_blob_id",
    "manifest_url",         "events_blob_id",   "events_url"};
constexpr const char* kBlobMembers[] = {"report_blob_id", "report_jsonl_blob_id",
                                        "manifest_blob_id", "events_blob_id"};

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Object rows get their updated_at in seconds, while recording rows are stamped in milliseconds by
// NowMs.
int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// A member as text, the fallback when absent; a member of another type throws the library's
// type error, which ends the indexing of that report.
std::string TextOr(const json& object, const char* key, std::string fallback = {}) {
    const auto it = object.find(key);
    return it == object.end() ? fallback : it->get<std::string>();
}

// A member as a signed 64-bit integer: any number (a fraction cut toward zero), and true or
// false only where `flags` allows; anything else throws the library's type error.
int64_t IntOr(const json& object, const char* key, int64_t fallback, bool flags = false) {
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (it->is_boolean() && !flags) {
        throw json::type_error::create(302, std::string("type must be number, but is boolean"),
                                       &*it);
    }
    // A fraction or a number beyond 64 bits is refused, never cast (that cast is undefined).
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // A whole number written as a float passes, so 2.0 reads as 2 while 2.5 throws. The limit
        // of 9.2e18 lies just below the largest signed 64-bit value, about 9.223e18, so the
        // conversion at the end cannot overflow.
        if (!std::isfinite(v) || std::trunc(v) != v || v < -9.2e18 || v > 9.2e18) {
            throw json::type_error::create(
                302, std::string("number must be a whole number in range"), &*it);
        }
    }
    // The library keeps large positive numbers as unsigned; 9223372036854775808, one above the
    // signed maximum, would otherwise come out negative.
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw json::type_error::create(302, std::string("number out of range"), &*it);
    }
    // Text, null, arrays and objects get this far and make the library throw; an allowed true
    // reads as 1.
    return it->get<int64_t>();
}

// Shown in a log line: "-" when absent or empty.
std::string OrDash(std::string_view text) { return text.empty() ? "-" : std::string(text); }

std::string Short(std::string_view text) { return std::string(text.substr(0, kLoggedIdBytes)); }

bool IsUploadScope(std::string_view scope) {
    for (std::string_view s : kUploadScopes) {
        if (scope == s) return true;
    }
    return false;
}

}  // namespace

// One artifact report, read whole before anything is written, so that a member of the wrong
// type refuses the report before any object changes scope.
struct RecordingIndex::Report {
    std::string report_job;  // the report's "job_id"
    std::string id;
    std::string job;
    std::string tag;
    // Part of the row's key. Read requires at least 1 when the recording names a conference;
    // without a conference it may stay 0.
    int64_t session = 0;
    std::string profile;
    std::string status;
    int64_t started = 0;
    int64_t ended = 0;
    int64_t duration = 0;
    std::vector<std::string> texts;  // kDataTexts, in order
    std::string artifact;            // compact text of the data object
    std::set<std::string> blobs;
    // Read from the clock once, so a new row gets the same created_at and updated_at.
    int64_t now_ms = 0;
    // From the job that the reporting link holds.
    int64_t uploader = 0;
    int64_t job_created_at = 0;
    int64_t conference_id = 0;
    // The tag or key the recording is indexed and scoped under (Place).
    std::string place;
};

// The job lookup, the conference container and the ready handler may each be absent and are tested
// before use. Both loggers are used without a test and must be set. The container is held by plain
// pointer and has to outlive this object.
RecordingIndex::RecordingIndex(JobLookup jobs, const ConferenceContainer* conferences,
                               std::shared_ptr<spdlog::logger> system,
                               std::shared_ptr<spdlog::logger> error)
    : jobs_(std::move(jobs)),
      conferences_(conferences),
      system_(std::move(system)),
      error_(std::move(error)) {}

RecordingIndex::~RecordingIndex() = default;

// Takes no lock, while indexing reads both paths, so they must be set before reports can arrive on
// other threads.
void RecordingIndex::SetPaths(std::string recordsDbPath, std::string storageDbPath) {
    recordsPath_ = std::move(recordsDbPath);
    storagePath_ = std::move(storageDbPath);
}

void RecordingIndex::SetReadyHandler(ReadyHandler handler) { ready_ = std::move(handler); }

// Collects ids from the named members and from each entry of "files". The set drops duplicates: a
// report listed both as "report_blob_id" and under "files" gives one id. Members of another type
// are skipped rather than thrown on, so RepairStorageScopes can run this over stored text.
std::set<std::string> RecordingIndex::BlobIds(const json& artifact) {
    std::set<std::string> ids;
    if (!artifact.is_object()) return ids;
    for (const char* key : kBlobMembers) {
        const auto it = artifact.find(key);
        if (it != artifact.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            ids.insert(it->get<std::string>());
        }
    }
    const auto files = artifact.find("files");
    if (files == artifact.end() || !files->is_array()) return ids;
    for (const json& file : *files) {
        if (!file.is_object()) continue;
        const auto id = file.find("blob_id");
        if (id != file.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
            ids.insert(id->get<std::string>());
        }
    }
    return ids;
}

// The outer edge for errors: a member of the wrong type throws somewhere in Read or ArtifactOf,
// and the catch turns that into one warning instead of letting it reach the caller.
void RecordingIndex::IndexFromCanEvent(std::string_view event) {
    try {
        json report;
        if (!Common::ParseJson(event, report) || !report.is_object()) return;
        Index(report);
    } catch (const std::exception& e) {
        error_->warn("Cannot index recording artifact: {0}", e.what());
    }
}

void RecordingIndex::Index(const json& report) {
    json data;
    if (!ArtifactOf(report, data)) return;
    Report r;
    if (!Read(report, data, r) || !Verify(r) || !Write(r)) return;
    // Called after the commit and after Write has released placeMutex_, so the handler can call
    // back into FollowConference or MoveConference without a deadlock. It also runs for a report
    // that changed nothing, so it must cope with the same recording more than once.
    if (ready_) ready_(Indexed{r.artifact, r.place, r.conference_id});
}

bool RecordingIndex::ArtifactOf(const json& report, json& data) const {
    const std::string type = TextOr(report, "type");
    const std::string status = TextOr(report, "status");
    if (type != "job_event" || (status != kArtifactReady && status != kCompleted)) return false;
    // Any job may end with "completed" and carry no recording, so such an event is passed over
    // silently. "artifact_ready" promises one, and a refusal is logged.
    const bool announced = status == kArtifactReady;
    const std::string reportJob = TextOr(report, "job_id", "-");

    const auto dataIt = report.find("data");
    // Missing data is treated as an empty object, which then fails the artifact test below.
    data = dataIt == report.end() ? json::object() : *dataIt;
    if (!data.is_object()) {
        if (announced) {
            error_->warn(
                "Cannot index recording artifact: artifact_ready event has no object data "
                "(job_id: {0})",
                reportJob);
        }
        return false;
    }
    if (recordsPath_.empty()) {
        if (announced) {
            error_->warn(
                "Cannot index recording artifact: records database path is empty (job_id: {0})",
                reportJob);
        }
        return false;
    }
    const auto recordingIt = data.find("recording");
    const bool hasRecording = recordingIt != data.end() && recordingIt->is_object();
    const auto schemaIt = data.find("schema");
    // One of three signs is enough: the exact schema text, a "report_blob_id" member or a
    // "recording" object. Data of {"report_blob_id": "b1"} passes without a schema.
    const bool isArtifact = (schemaIt != data.end() && schemaIt->is_string() &&
                             schemaIt->get_ref<const std::string&>() == kSchema) ||
                            data.contains("report_blob_id") || hasRecording;
    if (!isArtifact) {
        if (announced) {
            std::string schema = "-";
            if (schemaIt != data.end()) {
                schema = schemaIt->is_string() ? schemaIt->get<std::string>() : schemaIt->dump();
            }
            error_->warn(
                "Cannot index recording artifact: artifact_ready event has unexpected data schema "
                "(job_id: {0}, schema: {1})",
                reportJob, Short(schema));
        }
        return false;
    }

    return true;
}

// Fills the report from the "recording" object, falling back to the event for the job id and
// status and to the data for the session. Nothing has been written yet, so a type error thrown
// here leaves both databases untouched.
bool RecordingIndex::Read(const json& report, const json& data, Report& r) const {
    const std::string status = TextOr(report, "status");
    const auto recordingIt = data.find("recording");
    const bool hasRecording = recordingIt != data.end() && recordingIt->is_object();
    r.report_job = TextOr(report, "job_id");
    const json recording = hasRecording ? *recordingIt : json::object();
    // A job id inside "recording" wins over the event's own; Verify later insists that the two
    // agree.
    r.job = TextOr(recording, "job_id", r.report_job);
    r.id = r.job.empty() ? TextOr(data, "report_blob_id") : r.job;
    if (r.id.empty()) {
        error_->warn(
            "Cannot index recording artifact: empty recording id (job_id: {0}, report_blob_id: "
            "{1})",
            OrDash(r.job), data.contains("report_blob_id") ? "" : "-");
        return false;
    }
    r.status = TextOr(recording, "status", status);
    r.now_ms = NowMs();
    // Object keys are written in sorted order, so equal data gives equal text and WriteRow can
    // spot a repeat by comparing strings. Text that is not valid UTF-8 makes this dump throw,
    // which refuses the report.
    r.artifact = data.dump();
    r.tag = TextOr(recording, "conference_tag");
    r.session = recording.contains("conference_session_id")
                    ? IntOr(recording, "conference_session_id", 0)
                    : IntOr(data, "conference_session_id", 0);
    // The run is part of the row's key, so a recording of a conference cannot be stored without
    // one.
    if (!r.tag.empty() && r.session < 1) {
        error_->warn(
            "Cannot index recording artifact without conference_session_id (id: {0}, conference: "
            "{1})",
            Short(r.id), Short(r.tag));
        return false;
    }
    r.profile = TextOr(recording, "profile");
    r.started = IntOr(recording, "started_at_ms", 0, true);
    r.ended = IntOr(recording, "ended_at_ms", 0, true);
    r.duration = IntOr(recording, "duration_ms", 0, true);
    // Pushed in the order of kDataTexts, which WriteRow relies on when it binds t[0] to t[8]. An
    // absent member becomes empty text, so there is an entry for each column.
    for (const char* key : kDataTexts) r.texts.push_back(TextOr(data, key));
    r.blobs = BlobIds(data);
    return true;
}

// Checks what the report claims against the job the manager holds, then copies the uploader,
// creation time and conference id from that job, as the report itself is no source for them.
bool RecordingIndex::Verify(Report& r) const {
    // Past this check the row's id is the reporting job's id, because Read uses the job id
    // whenever there is one.
    if (r.report_job.empty() || r.job != r.report_job) {
        error_->warn(
            "Cannot index recording artifact: it names another job than its report (id: {0}, "
            "job_id: {1}, report job_id: {2})",
            Short(r.id), Short(OrDash(r.job)), OrDash(r.report_job));
        return false;
    }
    // Without a lookup function no job counts as held, and the report is refused.
    const std::optional<HeldJob> held = jobs_ ? jobs_(r.report_job) : std::nullopt;
    if (!held || !held->job_type.starts_with(kRecordingJobPrefix)) {
        error_->warn("Cannot index recording artifact: no recording job is held (job_id: {0})",
                     r.report_job);
        return false;
    }
    // The run is compared only when the job knows its own: for a job with run 0 a reported run 3
    // passes, for a job with run 2 it is refused. A report without a tag has nothing to compare.
    if (!r.tag.empty() &&
        (r.tag != held->conference_tag ||
         (held->conference_session_id > 0 && r.session != held->conference_session_id))) {
        error_->warn(
            "Cannot index recording artifact: conference differs from its job's (job_id: {0}, "
            "conference: {1}, conference_session_id: {2}, job conference: {3}, job "
            "conference_session_id: {4})",
            r.report_job, Short(r.tag), r.session, held->conference_tag,
            held->conference_session_id);
        return false;
    }
    // Ownership of the objects is tested against the uploader, so objects cannot be accepted
    // without one.
    if (!r.blobs.empty() && held->uploader == 0) {
        error_->warn(
            "Cannot index recording artifact: the job has no valid uploader token (job_id: {0})",
            r.report_job);
        return false;
    }
    r.uploader = held->uploader;
    r.job_created_at = held->created_at;
    r.conference_id = held->conference_id;
    return true;
}

bool RecordingIndex::Write(Report& r) {
    // Placed and written in one step against the moves of conference state: a move either
    // finds the row written or is seen by the placing.
    std::lock_guard lock(placeMutex_);
    db::connection conn(db::dbms::sqlite, recordsPath_);
    if (!conn.is_ok()) {
        error_->warn(
            "Cannot index recording artifact: records database unavailable (path: {0}, error: "
            "{1})",
            recordsPath_, conn.status().message());
        return false;
    }
    // A report that names no objects is indexed even when the storage database cannot be reached.
    if (!r.blobs.empty()) {
        // The objects and the row change in one transaction over both files.
        const db::result attached =
            storagePath_.empty() ? db::result(1, "storage database path is empty")
                                 : db::exec(conn, "attach database ? as storage", storagePath_);
        if (!attached) {
            error_->warn(
                "Cannot index recording artifact: storage database unavailable (id: {0}, db: {1}, "
                "error: {2})",
                r.id, storagePath_, attached.message());
            return false;
        }
    }
    db::transaction tx(conn);
    if (const db::result started = tx.start(); !started) {
        error_->warn(
            "Cannot index recording artifact: records database unavailable (path: {0}, error: "
            "{1})",
            recordsPath_, started.message());
        return false;
    }
    bool unchanged = false;
    // The order matters: Place settles r.place, from which ScopeObjects builds the scope and which
    // WriteRow stores as the tag. A failure in any of them returns before the commit, so no scope
    // changes without its row.
    if (!Place(conn, r) || !ScopeObjects(conn, r) || !WriteRow(conn, r, unchanged)) return false;
    // Committed for an unchanged row as well, since ScopeObjects may still have corrected an
    // object's scope.
    if (const db::result done = tx.commit(); !done) {
        error_->warn(
            "Cannot index recording artifact: commit failed (id: {0}, db: {1}, error: {2})", r.id,
            recordsPath_, done.message());
        return false;
    }
    if (!unchanged) {
        system_->info(
            "Recording artifact indexed (id: {0}, job_id: {1}, conference_tag: {2}, "
            "conference_session_id: {3}, status: {4}, db: {5})",
            r.id, OrDash(r.job), OrDash(r.place), r.session, OrDash(r.status), recordsPath_);
    }
    return true;
}

// Chooses the tag or key the recording is filed under, trying in turn its existing row, the live
// conference's present tag, the place last followed, and a key made from the reported tag. For
// example, a report tagged "alpha" with conference id 7 is filed under "beta" if conference 7 now
// has the tag "beta", and its objects get the scope "recording:beta".
bool RecordingIndex::Place(db::connection& conn, Report& r) const {
    r.place = r.tag;
    if (r.tag.empty()) return true;  // a recording of no conference is scoped to none
    // A recording indexed before stays where its row is: the row has moved with its
    // conference's state. Only a row of this job's own conference run counts: the job id is
    // the submitter's text and may have named another conference's recording before.
    std::string row;
    {
        db::query q(conn);
        q.prepare(std::string("select conference_tag from main.recordings") + kRowOfRecording);
        db::bind(q, r.id, r.conference_id, r.session);
        if (q.step()) row = q.get_string(0);
        if (const db::result read = q.finish(); !read) {
            error_->warn(
                "Cannot index recording artifact: records database unavailable (path: {0}, "
                "error: {1})",
                recordsPath_, read.message());
            return false;
        }
    }
    if (!row.empty()) {
        r.place = std::move(row);
        return true;
    }
    std::string live;
    // The conference is looked up by id and not by tag, because the reported tag may have passed
    // to another conference since the job was made.
    if (conferences_ && r.conference_id > 0) live = conferences_->GetConferenceTag(r.conference_id);
    if (!live.empty()) {
        r.place = std::move(live);
    } else if (const auto it = followed_.find(r.conference_id);
               it != followed_.end() &&
               (!conferences_ ||
                conferences_->GetConferenceId(ConferenceKey::Tag(it->second.tag)) == -1)) {
        // Gone, and no other conference holds the place its state was left in.
        r.place = it->second.tag;
    } else {
        // The reported tag is not used as it stands here, since nothing shows that it still
        // belongs to this conference.
        r.place = SetAsideKey(r.tag);
    }
    if (r.place != r.tag) {
        system_->info(
            "Recording artifact placed with its conference (id: {0}, conference: {1}, "
            "conference_id: {2}, under: {3})",
            Short(r.id), r.tag, r.conference_id, r.place);
    }
    return true;
}

// Tests each object and moves it to the recording's scope. One object that fails refuses the whole
// report, and the updates made before it are never committed.
bool RecordingIndex::ScopeObjects(db::connection& conn, const Report& r) const {
    const std::string scope = std::string(kScopePrefix) + r.place;
    const int64_t now = NowSeconds();
    for (const std::string& blob : r.blobs) {
        // Stays false when no row is found, which covers both an unknown id and an object whose
        // state is not 1.
        bool fits = false;
        {
            db::query q(conn);
            q.prepare(
                "select owner_id, scope, created_at from storage.blobs where id = ? and "
                "state = 1");
            db::bind(q, blob);
            if (q.step()) {
                const std::string current = q.get_string(1);
                // The object must belong to the job's uploader, be no older than the job, and be
                // either unclaimed or already in this very scope. With place "alpha", the scopes
                // "upload" and "recording:alpha" fit, so a repeated report passes, while
                // "recording:beta" is refused.
                fits = q.get_int64(0) == r.uploader && q.get_int64(2) >= r.job_created_at &&
                       (IsUploadScope(current) || (!r.tag.empty() && current == scope));
            }
            if (const db::result read = q.finish(); !read) {
                error_->warn(
                    "Cannot index recording artifact: stored object cannot be read (id: {0}, "
                    "blob_id: {1}, db: {2}, error: {3})",
                    r.id, Short(blob), storagePath_, read.message());
                return false;
            }
        }
        if (!fits) {
            error_->warn(
                "Cannot index recording artifact: stored object is not a finished upload of its "
                "job (id: {0}, blob_id: {1})",
                r.id, Short(blob));
            return false;
        }
        // Objects of a recording without a conference are checked but keep their upload scope.
        if (r.tag.empty()) continue;
        if (const db::result res = db::exec(conn, kAttachedScopeUpdate, scope, now, blob, scope);
            !res) {
            error_->warn(
                "Cannot index recording artifact: stored object scope not written (id: {0}, "
                "blob_id: {1}, error: {2})",
                r.id, Short(blob), res.message());
            return false;
        }
    }
    return true;
}

bool RecordingIndex::WriteRow(db::connection& conn, const Report& r, bool& unchanged) const {
    // The insert replaces the whole row, so the first creation time has to be carried over. A row
    // created at 1000 and reported again with other data at 5000 ends with created_at 1000 and
    // updated_at 5000.
    int64_t created = r.now_ms;
    {
        db::query q(conn);
        q.prepare(std::string("select created_at, artifact_json from main.recordings") +
                  kRowOfRecording);
        db::bind(q, r.id, r.conference_id, r.session);
        if (q.step()) {
            // Only the artifact text decides whether the recording counts as unchanged.
            unchanged = q.get_string(1) == r.artifact;
            created = q.get_int64(0);
        }
        if (const db::result read = q.finish(); !read) {
            error_->warn(
                "Cannot index recording artifact: records database unavailable (path: {0}, "
                "error: {1})",
                recordsPath_, read.message());
            return false;
        }
    }
    // An unchanged recording keeps its row as it is.
    if (unchanged) return true;
    db::query insert(conn);
    if (const int code = insert.prepare(kInsert); code != 0) {
        error_->warn(
            "Cannot index recording artifact: insert prepare failed (id: {0}, db: {1}, result: "
            "{2:d}, error: {3})",
            r.id, recordsPath_, code, conn.get_error_message());
        return false;
    }
    const auto& t = r.texts;
    // Follows the column order of kInsert; the tag column gets r.place, not the tag the report
    // gave.
    db::bind(insert, r.id, r.job, r.place, r.session, r.profile, r.status, r.started, r.ended,
             r.duration, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], r.artifact, created,
             r.now_ms, r.conference_id);
    if (const db::result res = db::run(insert); !res) {
        error_->warn(
            "Cannot index recording artifact: insert failed (id: {0}, db: {1}, result: {2:d}, "
            "error: {3})",
            r.id, recordsPath_, res.code(), res.message());
        return false;
    }
    return true;
}

// Remembers under which tag a conference's state lies, so that Place can still file a late report
// once the conference is gone. Returns the conference's id, or 0 when there is no tag, no
// container or no such conference.
int64_t RecordingIndex::FollowConference(std::string_view tag) {
    if (tag.empty() || !conferences_) return 0;
    std::lock_guard lock(placeMutex_);
    // Asked under the lock: no move of the tag's state can come between the answer and the
    // entry.
    const int64_t id = conferences_->GetConferenceId(ConferenceKey::Tag(tag));
    if (id < 1) return 0;
    // Following a conference again renews its tag and its order instead of adding a second entry.
    Followed& followed = followed_[id];
    followed.tag = std::string(tag);
    followed.order = ++followOrder_;
    // A call adds at most one entry, so removing one restores the limit. The entry with the lowest
    // order is the one followed longest ago; the one just touched has the highest.
    if (followed_.size() > kMaxFollowed) {
        followed_.erase(std::min_element(
            followed_.begin(), followed_.end(),
            [](const auto& a, const auto& b) { return a.second.order < b.second.order; }));
    }
    return id;
}

// Renames the place in the rows and in the followed entries under one lock. If the rows cannot be
// updated, it returns false before touching the entries, so the two do not drift apart. Object
// scopes are not changed here; RepairStorageScopes derives them from the rows.
bool RecordingIndex::MoveConference(std::string_view from, std::string_view to) {
    std::lock_guard lock(placeMutex_);
    if (!recordsPath_.empty()) {
        db::connection conn(db::dbms::sqlite, recordsPath_);
        if (const db::result r =
                db::exec(conn, "update recordings set conference_tag = ? where conference_tag = ?",
                         to, from);
            !r) {
            error_->error("Recordings of conference {0} not moved to {1} (db: {2}): {3}", from, to,
                          recordsPath_, r.message());
            return false;
        }
    }
    // Several ids can have been followed under the same tag, so the search does not stop at the
    // first match.
    for (auto& [id, followed] : followed_) {
        if (followed.tag == from) followed.tag = std::string(to);
    }
    return true;
}

// Reads the wanted scope of each object from the recording rows, then applies them all in one
// storage transaction. Objects that already have the right scope are not written, so running it
// again changes nothing more.
void RecordingIndex::RepairStorageScopes() {
    if (recordsPath_.empty() || storagePath_.empty()) return;
    std::map<std::string, std::string> scopes;  // object id -> scope, in id order
    size_t counted = 0;
    {
        db::connection conn(db::dbms::sqlite, recordsPath_);
        if (!conn.is_ok()) return;
        db::query q(conn);
        // Recordings without a conference are left out, because their objects keep the upload
        // scope.
        q.prepare(
            "select conference_tag, artifact_json from recordings where conference_tag != ''");
        while (q.step()) {
            json artifact;
            if (!Common::ParseJson(q.get_string(1), artifact) || !artifact.is_object()) continue;
            // Counts the rows that could be read, including those that name no objects; it serves
            // the closing log line only.
            ++counted;
            const std::string scope = std::string(kScopePrefix) + q.get_string(0);
            for (const std::string& id : BlobIds(artifact)) scopes[id] = scope;
        }
        // After a read error the collected scopes may be incomplete, so none are applied.
        if (!q.finish()) return;
    }
    if (!scopes.empty()) {
        db::connection storage(db::dbms::sqlite, storagePath_);
        db::transaction tx(storage);
        // The connection is tested first, so the transaction is started only on an open database.
        if (!storage.is_ok() || !tx.start()) {
            error_->warn(
                "Cannot verify recording artifact storage scopes: storage database unavailable "
                "(db: {0})",
                storagePath_);
            return;
        }
        const int64_t now = NowSeconds();
        db::query q(storage);
        q.prepare(kScopeUpdate);
        db::result r;
        // The prepared statement is reused for each object. An id that no longer exists matches no
        // row and is not an error; the first real error ends the loop and prevents the commit.
        for (const auto& [id, scope] : scopes) {
            db::bind(q, scope, now, id, scope);
            r = db::run(q);
            if (!r) break;
        }
        // The statement is closed before the commit, so it is no longer in use when the
        // transaction ends.
        q.close();
        if (r) r = tx.commit();
        if (!r) {
            // Rolled back whole: the next start verifies again.
            error_->error(
                "Recording artifact storage scopes not verified (db: {0}, error code: {1:d}, "
                "message: {2})",
                storagePath_, r.code(), r.message());
            return;
        }
    }
    if (counted > 0) {
        system_->info("Recording artifact storage scopes verified (recordings: {0})", counted);
    }
}

}  // namespace Processor
