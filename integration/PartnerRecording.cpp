// What follows a partner-room join (grants, layout, automatic recording), the recording-ready
// webhook of a partner room and the room owner's access to its recordings.

#include <spdlog/spdlog.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "integration/IntegrationManager.h"
#include "integration/PartnerText.h"
#include "integration/WebhookDispatcher.h"
#include "processor/IProcessor.h"
#include "processor/can/ICanJobs.h"
#include "processor/registry/ConferenceContainer.h"

namespace Integration {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& FailureLog() {
    static Common::SourceLogThrottle throttle;
    return throttle;
}

using Json = nlohmann::json;

// The layout a partner room's live conference gets when it has none.
constexpr uint32_t kPartnerLayout = 5;
constexpr std::string_view kRecordingJob = "recording.start";
constexpr std::string_view kRecordingReadyEvent = "recording.ready";

int64_t NowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The recording object of a recording.ready event, from the artifact document and its
// recording. A member of the wrong kind throws the library's type error.
Json RecordingObject(const Json& doc, const Json& recording, const std::string& tag,
                     const std::string& id) {
    Json out = Json::object();
    out["id"] = id;
    out["job_id"] = recording.contains("job_id") ? recording.at("job_id").get<std::string>() : id;
    out["conference_tag"] = tag;
    out["conference_session_id"] =
        recording.contains("conference_session_id")
            ? recording.at("conference_session_id").get<int64_t>()
            : doc.value("conference_session_id", int64_t{0});
    out["profile"] = recording.value("profile", std::string());
    out["status"] = recording.value("status", std::string("ready"));
    out["started_at_ms"] = recording.value("started_at_ms", int64_t{0});
    out["ended_at_ms"] = recording.value("ended_at_ms", int64_t{0});
    out["duration_ms"] = recording.value("duration_ms", int64_t{0});
    for (const char* key : {"report_blob_id", "report_url", "report_jsonl_blob_id",
                            "report_jsonl_url", "manifest_blob_id", "manifest_url",
                            "events_blob_id", "events_url"}) {
        const auto it = doc.find(key);
        if (it == doc.end()) continue;
        Json value = *it;
        if (std::string_view(key).ends_with("_url") && value.is_string()) {
            value = AbsolutePublicUrl(value.get_ref<const std::string&>());
        }
        out[key] = std::move(value);
    }
    Json files = doc.contains("files") ? doc.at("files") : Json::array();
    if (files.is_array()) {
        for (Json& f : files) {
            if (!f.is_object()) continue;
            const auto url = f.find("url");
            if (url != f.end() && url->is_string()) {
                *url = AbsolutePublicUrl(url->get_ref<const std::string&>());
            }
        }
    }
    out["files"] = std::move(files);
    return out;
}

}  // namespace

void IntegrationManager::ConferenceConnected(const ConferenceAccess& access, int64_t conferenceId,
                                             int64_t userId, uint32_t memberGrants) {
    if (!access.partnerRoom) return;
    // Only a matched link rewrites the member's grants; any join to the room gets the layout
    // and its recording.
    if (!access.role.empty()) conferences_.SetClientGrants(conferenceId, userId, memberGrants);
    const std::string tag = conferences_.GetConferenceTag(conferenceId);
    if (conferences_.GetConferenceLayout(Processor::ConferenceKey::Tag(tag)) == 0) {
        conferences_.SetConferenceLayout(Processor::ConferenceKey::Tag(tag), kPartnerLayout);
    }
    EnsureRecording(tag, access.externalId, userId);
}

void IntegrationManager::EnsureRecording(const std::string& tag, const std::string& externalId,
                                         int64_t userId) {
    if (!enabled_ || tag.empty() || externalId.empty()) return;
    const Json payload = {{"conference_tag", tag},
                          {"external_id", externalId},
                          {"include_audio", true},
                          {"include_screen", true},
                          {"include_video", true},
                          {"requested_by", userId},
                          {"scope", "partner_auto"},
                          {"service_account", "recorder"},
                          {"started_at", NowMilliseconds()},
                          {"storage_required", true}};
    Processor::CanJobRequest job;
    job.job_type = kRecordingJob;
    job.target_role = "recorder";
    job.required_capability = "recording";
    job.payload = WriteJson(payload);
    // Joins arriving together find the job the first of them submitted.
    job.one_per_conference = true;
    const Processor::CanJobReply reply = canJobs_.SubmitJob(job);
    if (reply.already_active) return;
    const int status = reply.status;
    if (status >= 200 && status <= 299) {
        system_->info(
            "Partner conference automatic recording submitted (conference: {0}, external_id: {1})",
            tag, externalId);
    } else {
        Common::LogFromSource(
            FailureLog(), Common::SourceKey(tag), *error_, spdlog::level::warn,
            "Partner conference automatic recording failed (conference: {0}, external_id: {1}, "
            "ret_code: {2}, response: {3})",
            tag, externalId, status, reply.body);
    }
}

bool IntegrationManager::FindRecordingRoom(db::connection& conn, int64_t conferenceId,
                                           std::string_view place, RecordingRoom& room) const {
    // Under a tag that a conference holds, the recordings are that conference's. Under one that
    // none holds (a tag left free, a set-aside key) they are those of the room whose row names
    // it: a row follows its conference's renames and set-asides.
    if (conferenceId < 1)
        conferenceId = conferences_.GetConferenceId(Processor::ConferenceKey::Tag(place));
    db::query q(conn);
    if (conferenceId > 0) {
        q.prepare("select external_id, founder_id, tag from rooms where conference_id = ? limit 1");
        db::bind(q, conferenceId);
    } else {
        q.prepare("select external_id, founder_id, tag from rooms where tag = ? limit 1");
        db::bind(q, place);
    }
    if (!q.step()) {
        if (const db::result r = q.finish(); !r) {
            error_->error("Cannot read the partner room of recordings (conference: {0}): {1}",
                          place, r.message());
        }
        return false;
    }
    room = RecordingRoom{q.get_string(0), q.get_int64(1), q.get_string(2)};
    return true;
}

void IntegrationManager::RecordingReady(const std::string& artifact, int64_t conferenceId,
                                        std::string_view indexedTag) {
    if (!enabled_ || artifact.empty()) return;
    Json doc;
    if (!Common::ParseJson(artifact, doc) || !doc.is_object()) return;
    const auto rec = doc.find("recording");
    const Json recording = rec != doc.end() && rec->is_object() ? *rec : Json::object();
    const std::string tag = recording.value("conference_tag", std::string());
    std::string id = recording.value("job_id", std::string());
    if (id.empty()) id = doc.value("report_blob_id", std::string());
    if (tag.empty() || id.empty()) return;

    // Every connection waits for a busy database (common/db); a failed read is said, not hidden.
    // The room is the one of the conference the recording was made for, not whichever holds
    // the tag now, and the event names the recording where it lies: the tag its conference
    // holds now or the key its state was set aside under, never a tag the recorder was given
    // that another conference may hold by now.
    const std::string place = indexedTag.empty() ? tag : std::string(indexedTag);
    db::connection conn(db::dbms::sqlite, dbPath_);
    RecordingRoom room;
    if (!FindRecordingRoom(conn, conferenceId, place, room)) return;
    const std::string& externalId = room.external_id;
    const int64_t founder = room.founder;

    const Json data = {{"recording", RecordingObject(doc, recording, place, id)},
                       {"room", {{"external_id", externalId}, {"tag", room.tag}}}};
    if (!dispatcher_->Enqueue(founder, kRecordingReadyEvent, id, WriteJson(data))) {
        Common::LogFromSource(
            FailureLog(), static_cast<uint64_t>(founder), *error_, spdlog::level::warn,
            "Cannot enqueue recording.ready webhook (recording_id: {0}, conference: {1}, "
            "external_id: {2})",
            id, tag, externalId);
    }
}

bool IntegrationManager::CanAccessRecording(std::string_view tag, int64_t userId) const {
    if (!enabled_ || tag.empty() || userId <= 0 || dbPath_.empty()) return false;
    db::connection conn(db::dbms::sqlite, dbPath_);
    if (!conn.is_ok()) return false;
    RecordingRoom room;
    return FindRecordingRoom(conn, 0, tag, room) && room.founder == userId;
}

}  // namespace Integration
