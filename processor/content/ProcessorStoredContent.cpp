// The core's stored-content operations, forwarded to the content service.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/Settings.h"
#include "processor/Processor.h"
#include "integration/IntegrationManager.h"
#include "processor/content/ContentService.h"
#include "processor/core/DatabasePaths.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "storage/Store.h"

namespace Processor {
namespace {

constexpr std::string_view kNotInitialized = "Storage is not initialized";

ContentLimits ReadLimits() {
    namespace S = Common::Settings;
    ContentLimits limits;
    limits.max_object_size = Common::Read(S::kStorageMaxObjectSize);
    limits.max_chunk_size = Common::Read(S::kStorageMaxChunkSize);
    limits.pending_upload_ttl_sec = Common::Read(S::kStoragePendingUploadTtlSec);
    limits.orphan_upload_ttl_sec = Common::Read(S::kStorageOrphanUploadTtlSec);
    limits.max_pending_uploads_per_user = static_cast<uint64_t>(
        std::max(Common::Read(S::kStorageMaxPendingUploadsPerUser), 0));
    limits.max_pending_upload_bytes_per_user =
        Common::Read(S::kStorageMaxPendingUploadBytesPerUser);
    limits.max_stored_objects_per_user = static_cast<uint64_t>(
        std::max(Common::Read(S::kStorageMaxStoredObjectsPerUser), 0));
    limits.max_stored_bytes_per_user = Common::Read(S::kStorageMaxStoredBytesPerUser);
    return limits;
}

StorageUpload NotInitialized() {
    StorageUpload r;
    const ContentLimits limits = ReadLimits();
    r.max_chunk_size = limits.max_chunk_size;
    r.max_object_size = limits.max_object_size;
    r.error = std::string(kNotInitialized);
    return r;
}

}  // namespace

bool Processor::EnsureStorageDatabase() {
    ContentService::Hooks hooks;
    hooks.identity = [this](std::string_view token, int64_t& user, uint32_t& grants) {
        long id = -1;
        unsigned int g = 0;
        const bool ok = GetAccessTokenIdentity(token, id, g, "blob");
        user = id;
        grants = g;
        return ok;
    };
    hooks.is_member = [this](std::string_view tag, int64_t user) {
        return conferences_->IsConferenceMember(tag, user);
    };
    hooks.reads_recordings = [this](std::string_view tag, int64_t user) {
        return integration_->CanAccessRecording(tag, user);
    };
    hooks.grants_of = [this](int64_t user) {
        const Client c = users_->GetClient(user);
        return c.id == -1 ? 0u : c.grants;
    };
    hooks.limits = &ReadLimits;
    content_ = std::make_unique<ContentService>(store_.get(), storageDbPath_, historyDbPath_,
                                                std::move(hooks), system_, error_);
    return content_->EnsureDatabase();
}

void Processor::GarbageCollectStoredContent() {
    if (content_) content_->GarbageCollect();
}

void Processor::RemoveExpiredStoredUploads() {
    if (content_) content_->RemoveExpiredUploads();
}

void Processor::BackfillStoredContentMessageAccess() {
    if (content_) content_->Backfill();
}

void Processor::AttachStoredContentToMessage(const Proto::Message& message, uint32_t senderGrants) {
    if (content_) content_->AttachToMessage(message, senderGrants);
}

void Processor::DeleteStoredContentForDeletedMessages(
    const Proto::DELIVERY_MESSAGES::Command& cmd) {
    if (content_) content_->DeleteForDeletedMessages(cmd);
}

StoredContent Processor::GetStoredContent(std::string_view accessToken, std::string_view objectId,
                                          std::string_view range) const {
    if (content_) return content_->GetStoredContent(accessToken, objectId, range);
    StoredContent result;
    result.status = 503;
    result.error = std::string(kNotInitialized);
    return result;
}

bool Processor::CreateStoredContent(std::string_view accessToken, std::string_view body,
                                    std::string_view contentType, std::string& objectId,
                                    std::string& error) {
    if (content_) return content_->Create(accessToken, body, contentType, objectId, error);
    error = std::string(kNotInitialized);
    return false;
}

bool Processor::StoreContent(std::string_view accessToken, std::string_view objectId,
                             std::string_view body, std::string_view contentType,
                             std::string& error) {
    if (content_) return content_->Store(accessToken, objectId, body, contentType, error);
    error = std::string(kNotInitialized);
    return false;
}

StorageUpload Processor::StartStoredContentUpload(std::string_view accessToken,
                                                  std::string_view contentType,
                                                  std::string_view fileName,
                                                  unsigned long totalSize, std::string_view scope) {
    if (!content_) return NotInitialized();
    return content_->StartUpload(accessToken, contentType, fileName, totalSize, scope);
}

StorageUpload Processor::AppendStoredContentUpload(std::string_view accessToken,
                                                   std::string_view uploadId, unsigned long offset,
                                                   std::string_view chunk) {
    if (!content_) return NotInitialized();
    return content_->AppendUpload(accessToken, uploadId, offset, chunk);
}

StorageUpload Processor::CompleteStoredContentUpload(std::string_view accessToken,
                                                     std::string_view uploadId) {
    if (!content_) return NotInitialized();
    return content_->CompleteUpload(accessToken, uploadId);
}

StorageUpload Processor::CancelStoredContentUpload(std::string_view accessToken,
                                                   std::string_view uploadId) {
    if (!content_) return NotInitialized();
    return content_->CancelUpload(accessToken, uploadId);
}

std::string Processor::GetStorageStats() {
    namespace S = Common::Settings;
    const std::string type = Common::Read(S::kStorageType);
    const std::string root = Common::ReadOr(S::kStorageRoot, GetInstallPath() + "storage");
    if (content_) return content_->Stats(type, root);
    return ContentService(store_.get(), storageDbPath_, historyDbPath_, {}, system_, error_)
        .Stats(type, root);
}

}  // namespace Processor
