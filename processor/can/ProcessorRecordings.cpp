// The core's recordings: records.db, the indexing of recorder reports and the archive.
#include "processor/Processor.h"
#include "processor/can/CanManager.h"
#include "processor/can/RecordingIndex.h"
#include "processor/can/RecordingJobs.h"

namespace Processor {

std::unique_ptr<RecordingIndex> Processor::MakeRecordingIndex() {
    // The index asks through the core: the worker-node manager and the token check outlive it.
    auto uploaderOf = [this](const std::string& token) -> int64_t {
        long user = -1;
        unsigned int grants = 0;
        return GetAccessTokenIdentity(token, user, grants, "blob") ? user : -1;
    };
    return std::make_unique<RecordingIndex>(
        [this, uploaderOf](const std::string& id) { return FindHeldJob(*can_, id, uploaderOf); },
        system_, error_);
}

bool Processor::EnsureRecordsDatabase() {
    return recordings_->Open(recordsDbPath_, storageDbPath_);
}

void Processor::RepairRecordingArtifactStorageScopes() { recordings_->RepairStorageScopes(); }

void Processor::IndexRecordingArtifactFromCanEvent(const std::string& event) {
    recordings_->IndexFromCanEvent(event);
}

std::string Processor::GetRecordingsArchive() { return recordings_->Archive(*can_); }

}  // namespace Processor
