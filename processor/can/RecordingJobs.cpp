#include "processor/can/RecordingJobs.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "processor/can/CanManager.h"
#include "processor/can/CanText.h"

namespace Processor {
namespace {

using nlohmann::json;

// The access token a job's payload carries for its worker: the one minted at submission
// ("auth") or one the submitter put there itself.
std::string PayloadToken(const json& payload) {
    const auto auth = payload.find("auth");
    if (auth != payload.end() && auth->is_object()) return CanText::Text(*auth, "access_token");
    return CanText::Text(payload, "access_token");
}

}  // namespace

std::optional<RecordingIndex::HeldJob> FindHeldJob(
    const CanManager& can, const std::string& jobId,
    const std::function<int64_t(const std::string& token)>& uploaderOf) {
    const std::optional<CanManager::Job> job = can.FindJob(jobId);
    if (!job) return std::nullopt;
    RecordingIndex::HeldJob held;
    held.job_type = job->job_type;
    held.created_at =
        std::chrono::duration_cast<std::chrono::seconds>(job->created_at.time_since_epoch())
            .count();
    json payload;
    if (!Common::ParseJson(job->payload, payload) || !payload.is_object()) return held;
    held.conference_tag = CanText::Text(payload, "conference_tag");
    // The conference id is the server's: the preparation of a media job writes it, and a job of
    // any other type is submitted without one.
    const auto number = [&payload](const char* key) -> int64_t {
        const auto it = payload.find(key);
        return it != payload.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
    };
    held.conference_session_id = number("conference_session_id");
    held.conference_id = number("conference_id");
    // Uploads are owned by the user the storage check finds behind the token.
    const std::string token = PayloadToken(payload);
    if (!token.empty()) {
        if (const int64_t user = uploaderOf(token); user > 0) held.uploader = user;
    }
    return held;
}

}  // namespace Processor
