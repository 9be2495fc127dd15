// Speech-to-text of a conference's audio: start and stop a worker node's transcriber job, for
// the conference's founder, its moderators and platform administrators.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/JsonParse.h"
#include "common/Logger.h"
#include "common/db/connection.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "processor/IProcessor.h"
#include "processor/admin/API.h"
#include "processor/admin/AdminDirectory.h"
#include "processor/admin/ApiHelpers.h"
#include "processor/can/ICanJobs.h"
#include "processor/registry/MemberGrant.h"
#include "proto/JsonReader.h"

namespace Processor {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kStartJob = "transcriber.start";
constexpr std::string_view kStopJob = "transcriber.stop";
// Job states in which a start job still holds its node (a job a node acknowledged only is not
// counted).
constexpr std::string_view kActiveStatuses[] = {"pending", "dispatched", "accepted", "running"};

using AdminHelpers::Reply;

using AdminHelpers::Dump;

// Start and stop jobs ask for the same role and capability and differ only in type and payload, so
// both are built here and reach the same kind of node.
CanJobRequest Job(std::string_view type, const Json& payload) {
    CanJobRequest job;
    job.job_type = type;
    job.target_role = "transcriber";
    job.required_capability = "speech_to_text";
    job.payload = Dump(payload);
    return job;
}

// An exact match against the list; a status not in it, an unknown one included, counts as no
// longer active.
bool IsActive(const std::string& status) {
    for (std::string_view s : kActiveStatuses) {
        if (s == status) return true;
    }
    return false;
}

}  // namespace

// The checks both routes share; on success `checked` holds the body and the caller's rights.
struct API::TranscriberRequest {
    // Kept after the checks so that each route can read its own fields without parsing the text
    // again.
    Json body;
    std::string tag;
    bool admin = false;
};

// An empty return means the caller may go on; otherwise it is the finished reply and `status` is
// set. On success `status` is left alone, and the route sets it from the job's reply. The
// conference is looked up before the rights, so an unknown tag gives 404 to everyone signed in.
std::string API::CheckTranscriberRequest(std::string_view token, std::string_view body, int* status,
                                         TranscriberRequest& checked) {
    long userId = -1;
    unsigned int grants = 0;
    if (!processor_.GetAccessTokenIdentity(token, userId, grants, "api") || userId <= 0)
        return Reply(status, 401, "Unauthorized");
    // Must hold an object from here on: the AsObject result is dereferenced without a null test,
    // here and in both routes.
    if (!Common::ParseJson(body, checked.body) || !checked.body.is_object())
        return Reply(status, 400, "Bad request");
    Proto::Read(*Proto::AsObject(checked.body), "conference_tag", checked.tag);
    if (checked.tag.empty()) return Reply(status, 400, "Conference tag is required");

    db::connection conn(db::dbms::sqlite, AdminDirectory::MainDbPath());
    db::query q(conn);
    // A null `deleted` counts as 0, so rows that never had the column set are found as well.
    q.prepare("select id, founder_id from conferences where tag = ? and coalesce(deleted, 0) = 0");
    db::bind(q, checked.tag);
    // Both stay 0 when no row matches or the read fails, so a failed read is logged and then
    // answered as 404.
    int64_t conferenceId = 0, founder = 0;
    if (q.step()) {
        conferenceId = q.get_int64(0);
        founder = q.get_int64(1);
    }
    AdminDirectory::LogFailedRead("CheckTranscriberRequest", q.finish());
    if (conferenceId <= 0) return Reply(status, 404, "Conference not found");

    // Set before the early return because the start route needs it later to decide on
    // `server_url`.
    checked.admin = (grants & kAdminMask) != 0;
    // userId is positive by now, so a founder of 0 matches nobody.
    if (checked.admin || founder == userId) return {};
    const auto member = db::scalar<int64_t>(
        conn, "select grants from conference_clients where conference_id = ? and client_id = ?",
        conferenceId, static_cast<int64_t>(userId));
    // Without a value, as for a caller who has no row in this conference, the request falls
    // through to 403.
    if (member.has_value() && (static_cast<uint32_t>(*member) & MemberGrant::moderator) != 0)
        return {};
    return Reply(status, 403, "Forbidden");
}

// Collects the job's settings from the body, with defaults for what it leaves out, and submits one
// start job. The status and body of the reply come from the job service unchanged, so a refusal
// there reaches the caller as it is.
std::string API::StartConferenceTranscriber(std::string_view token, std::string_view body,
                                            int* status) {
    TranscriberRequest r;
    if (std::string refusal = CheckTranscriberRequest(token, body, status, r); !refusal.empty())
        return refusal;
    const Proto::JsonObject& o = *Proto::AsObject(r.body);
    // These values stand when the body does not name the field. The two empty ones have no default
    // and mean "not given".
    std::string account = "transcriber", language = "ru", serverUrl, model;
    int32_t windowSec = 4, maxWindows = 0;
    Proto::Read(o, "service_account", account);
    Proto::Read(o, "language", language);
    Proto::Read(o, "window_sec", windowSec);
    Proto::Read(o, "max_windows", maxWindows);
    Proto::Read(o, "server_url", serverUrl);
    Proto::Read(o, "model", model);
    // The node connects where it is told: only an administrator may point it elsewhere.
    if (!serverUrl.empty() && !r.admin) return Reply(status, 403, "Forbidden");

    Json payload = {{"conference_tag", r.tag},
                    {"language", language},
                    {"max_windows", maxWindows},
                    {"service_account", account},
                    {"source", {{"type", "conference_audio"}}},
                    {"window_sec", windowSec}};
    // Left out when empty, so the job carries no key for a setting the caller did not choose; the
    // same goes for `server_url`.
    if (!model.empty()) payload["model"] = model;
    if (!serverUrl.empty()) payload["server_url"] = serverUrl;
    CanJobReply reply = canJobs_.SubmitJob(Job(kStartJob, payload));
    *status = reply.status;
    // Logged for refused submissions too, where "-" stands for the missing job id.
    Common::GetLogger(Common::kSystemLogger)
        ->info("conference transcriber start submitted (tag: {}, ret_code: {}, job_id: {})", r.tag,
               *status, reply.job_id.empty() ? "-" : reply.job_id);
    // A member of a local object is not moved on return by itself; without std::move the body
    // would be copied.
    return std::move(reply.body);
}

// Has two ways to stop: it cancels an active start job when there is one, and otherwise submits a
// stop job for the conference. A request cancels one job at most.
std::string API::StopConferenceTranscriber(std::string_view token, std::string_view body,
                                           int* status) {
    TranscriberRequest r;
    if (std::string refusal = CheckTranscriberRequest(token, body, status, r); !refusal.empty())
        return refusal;
    const Proto::JsonObject& o = *Proto::AsObject(r.body);
    // `reason` goes only with a cancellation and `account` only into a stop job, so one of them is
    // unused on either path.
    std::string jobId, reason = "transcriber_stopped_by_user", account = "transcriber";
    Proto::Read(o, "job_id", jobId);
    Proto::Read(o, "reason", reason);
    Proto::Read(o, "service_account", account);

    // Only a start job of this conference is cancelled, whatever id the body names: the right
    // was checked over this conference alone.
    std::vector<std::string> active;
    // The search is already limited to start jobs under this tag; IsActive then narrows it to the
    // states listed above.
    for (const CanJobInfo& job : canJobs_.FindActiveJobs(kStartJob, r.tag)) {
        if (IsActive(job.status)) active.push_back(job.job_id);
    }
    // With active jobs a and b, naming b goes on to cancel b, naming c gives 404, and naming none
    // picks a.
    if (!jobId.empty() && std::find(active.begin(), active.end(), jobId) == active.end())
        return Reply(status, 404, "Transcriber job not found");
    if (jobId.empty() && !active.empty()) jobId = active.front();

    auto system = Common::GetLogger(Common::kSystemLogger);
    // Still empty only if the body named no job and none is active, so there is nothing to cancel
    // here.
    if (jobId.empty()) {
        Json payload = {{"conference_tag", r.tag}, {"service_account", account}};
        CanJobReply reply = canJobs_.SubmitJob(Job(kStopJob, payload));
        *status = reply.status;
        system->info("conference transcriber stop submitted (tag: {}, ret_code: {}, job_id: {})",
                     r.tag, *status, reply.job_id.empty() ? "-" : reply.job_id);
        return std::move(reply.body);
    }
    // The id is one from the active list on this path, whether the body named it or it was picked
    // above.
    CanJobReply reply = canJobs_.CancelJob(jobId, reason);
    *status = reply.status;
    system->info(
        "conference transcriber start cancel requested (tag: {}, ret_code: {}, job_id: {})", r.tag,
        *status, jobId);
    return std::move(reply.body);
}

}  // namespace Processor
