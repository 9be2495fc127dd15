// The recordings archive: the newest rows of records.db as one JSON document.
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/db/connection.h"
#include "common/db/query.h"
#include "processor/can/CanManager.h"
#include "processor/can/RecordingIndex.h"

namespace Processor {
namespace {

using nlohmann::json;

constexpr size_t kArchiveRows = 500;

// Sorted by the end of the recording, else its start, else the last write of its row.
constexpr std::string_view kSelect =
    "select id, job_id, conference_tag, conference_session_id, profile, status, started_at_ms, "
    "ended_at_ms, duration_ms, output_dir, report_blob_id, report_url, report_jsonl_blob_id, "
    "report_jsonl_url, manifest_blob_id, manifest_url, events_blob_id, events_url, "
    "artifact_json, created_at, updated_at from recordings order by "
    "coalesce(nullif(ended_at_ms, 0), nullif(started_at_ms, 0), updated_at) desc, updated_at "
    "desc limit ?";

// The columns in select order; `text` false for the integers. artifact_json (18) is shown as
// "artifact" and "files" instead.
struct Column {
    const char* name;
    bool text;
};
// A column's index here is its position in kSelect, and Archive reads by that index. A column
// added to one must be added at the same place in the other, and kArtifactColumn moves with the
// null entry.
constexpr Column kColumns[] = {
    {"id", true},
    {"job_id", true},
    {"conference_tag", true},
    {"conference_session_id", false},
    {"profile", true},
    {"status", true},
    {"started_at_ms", false},
    {"ended_at_ms", false},
    {"duration_ms", false},
    {"output_dir", true},
    {"report_blob_id", true},
    {"report_url", true},
    {"report_jsonl_blob_id", true},
    {"report_jsonl_url", true},
    {"manifest_blob_id", true},
    {"manifest_url", true},
    {"events_blob_id", true},
    {"events_url", true},
    {nullptr, true},
    {"created_at", false},
    {"updated_at", false},
};
constexpr size_t kArtifactColumn = 18;

bool IsArtifactStatus(const json& event) {
    const auto it = event.find("status");
    return it != event.end() && it->is_string() && (*it == "artifact_ready" || *it == "completed");
}

}  // namespace

// Feeds the artifact events still held in the manager's statistics through IndexFromCanEvent
// again, so a report that could not be indexed earlier gets another try. Repeats are cheap in
// effect: WriteRow leaves a row alone when its artifact text is the same.
void RecordingIndex::OfferHeldEvents(std::string_view canStats) {
    json stats;
    if (!Common::ParseJson(canStats, stats) || !stats.is_object()) return;
    const auto jobs = stats.find("jobs");
    if (jobs == stats.end() || !jobs->is_array()) return;
    for (const json& job : *jobs) {
        if (!job.is_object()) continue;
        const auto events = job.find("events");
        if (events == job.end() || !events->is_array()) continue;
        // Only recording jobs can carry a recording; the others would only be refused again.
        const auto type = job.find("job_type");
        if (type == job.end() || !type->is_string() ||
            !type->get_ref<const std::string&>().starts_with("recording.")) {
            continue;
        }
        const auto idIt = job.find("job_id");
        const std::string jobId =
            idIt != job.end() && idIt->is_string() ? idIt->get<std::string>() : std::string();
        // Taken by value because the job id may be added to the event below.
        for (json event : *events) {
            if (!event.is_object() || !IsArtifactStatus(event)) continue;
            const auto data = event.find("data");
            if (data == event.end() || !data->is_object()) continue;
            // Verify refuses a report without a job id, so an event lacking one gets the id of the
            // job that holds it; an id already in the event is kept.
            if (!jobId.empty() && !event.contains("job_id")) event["job_id"] = jobId;
            IndexFromCanEvent(event.dump(-1, ' ', false, json::error_handler_t::replace));
        }
    }
}

bool RecordingIndex::Open(std::string recordsDbPath, std::string storageDbPath) {
    SetPaths(std::move(recordsDbPath), std::move(storageDbPath));
    return EnsureDatabase();
}

// The statistics are built only when a records path is set; without one the overload below answers
// before it would read them.
std::string RecordingIndex::Archive(CanManager& can) {
    return Archive(recordsPath_.empty() ? std::string() : can.StatsJson());
}

std::string RecordingIndex::Archive(std::string_view canStats) {
    json reply = {{"ok", true}, {"recordings", json::array()}};
    if (recordsPath_.empty()) {
        reply["db_path"] = "";
        return reply.dump();
    }
    // Offered before the select runs, so a recording indexed by this call already appears in this
    // reply.
    OfferHeldEvents(canStats);
    reply["db_path"] = recordsPath_;
    db::connection conn(db::dbms::sqlite, recordsPath_);
    if (!conn.is_ok()) {
        reply["ok"] = false;
        reply["error"] = conn.status().message();
        return reply.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // The reference stays valid when "error" is added later, since the library keeps object
    // members in a std::map by default.
    json& list = reply["recordings"];
    db::query q(conn);
    q.prepare(kSelect);
    q.set(0, static_cast<int64_t>(kArchiveRows));
    while (q.step()) {
        json row = json::object();
        for (size_t i = 0; i < std::size(kColumns); ++i) {
            if (i == kArtifactColumn) continue;
            const Column& c = kColumns[i];
            if (c.text)
                row[c.name] = q.get_string(i);
            else
                row[c.name] = q.get_int64(i);
        }
        json artifact;
        // A row whose artifact text does not parse to an object is still listed, with an empty
        // artifact and no files.
        if (!Common::ParseJson(q.get_string(kArtifactColumn), artifact) || !artifact.is_object()) {
            artifact = json::object();
        }
        const auto files = artifact.find("files");
        // The files are copied out first, because the iterator points into artifact, which the
        // next statement moves away.
        row["files"] = files != artifact.end() && files->is_array() ? *files : json::array();
        row["artifact"] = std::move(artifact);
        list.push_back(std::move(row));
    }
    // The loop also ends on a read error, so the outcome is known only here. Rows read up to then
    // are dropped, and a failed reply has an empty list rather than a partial one.
    if (const db::result r = q.finish(); !r) {
        reply["ok"] = false;
        reply["error"] = r.message();
        list = json::array();
    }
    // Texts of a worker's making may hold bytes that are not UTF-8: replaced, never thrown on.
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace Processor
