// The core's recordings: records.db, the indexing of recorder reports and the archive.
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "processor/Processor.h"
#include "processor/can/CanManager.h"
#include "processor/can/CanText.h"
#include "processor/can/RecordingIndex.h"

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

std::unique_ptr<RecordingIndex> Processor::MakeRecordingIndex() {
    // The index asks through the core: the worker-node manager and the token check outlive it.
    auto jobs = [this](const std::string& id) -> std::optional<RecordingIndex::HeldJob> {
        const std::optional<CanManager::Job> job = can_->FindJob(id);
        if (!job) return std::nullopt;
        RecordingIndex::HeldJob held;
        held.job_type = job->job_type;
        held.created_at =
            std::chrono::duration_cast<std::chrono::seconds>(job->created_at.time_since_epoch())
                .count();
        json payload;
        if (!Common::ParseJson(job->payload, payload) || !payload.is_object()) return held;
        held.conference_tag = CanText::Text(payload, "conference_tag");
        if (const auto s = payload.find("conference_session_id");
            s != payload.end() && s->is_number_integer()) {
            held.conference_session_id = s->get<int64_t>();
        }
        // Uploads are owned by the user the storage check finds behind the token.
        const std::string token = PayloadToken(payload);
        long user = -1;
        unsigned int grants = 0;
        if (!token.empty() && GetAccessTokenIdentity(token, user, grants, "blob") && user > 0) {
            held.uploader = user;
        }
        return held;
    };
    return std::make_unique<RecordingIndex>(std::move(jobs), system_, error_);
}

bool Processor::EnsureRecordsDatabase() {
    recordings_->SetPaths(recordsDbPath_, storageDbPath_);
    return recordings_->EnsureDatabase();
}

void Processor::RepairRecordingArtifactStorageScopes() { recordings_->RepairStorageScopes(); }

void Processor::IndexRecordingArtifactFromCanEvent(const std::string& event) {
    recordings_->IndexFromCanEvent(event);
}

std::string Processor::GetRecordingsArchive() {
    return recordings_->Archive(recordings_->RecordsPath().empty() ? std::string()
                                                                   : can_->StatsJson());
}

}  // namespace Processor
