#include "processor/content/StoredContentAccess.h"

#include <algorithm>

#include "common/Settings.h"
#include "processor/content/ContentService.h"

namespace Processor {

namespace {

constexpr std::string_view kNotInitialized = kStorageNotInitialized;

StorageUpload NotInitialized() {
    StorageUpload r;
    const ContentLimits limits = StoredContentAccess::ReadLimits();
    r.max_chunk_size = limits.max_chunk_size;
    r.max_object_size = limits.max_object_size;
    r.error = std::string(kNotInitialized);
    return r;
}

}  // namespace

ContentLimits StoredContentAccess::ReadLimits() {
    namespace S = Common::Settings;
    ContentLimits limits;
    limits.max_object_size = Common::Read(S::kStorageMaxObjectSize);
    limits.max_chunk_size = Common::Read(S::kStorageMaxChunkSize);
    limits.pending_upload_ttl_sec = Common::Read(S::kStoragePendingUploadTtlSec);
    limits.orphan_upload_ttl_sec = Common::Read(S::kStorageOrphanUploadTtlSec);
    limits.max_pending_uploads_per_user =
        static_cast<uint64_t>(std::max(Common::Read(S::kStorageMaxPendingUploadsPerUser), 0));
    limits.max_pending_upload_bytes_per_user =
        Common::Read(S::kStorageMaxPendingUploadBytesPerUser);
    limits.max_stored_objects_per_user =
        static_cast<uint64_t>(std::max(Common::Read(S::kStorageMaxStoredObjectsPerUser), 0));
    limits.max_stored_bytes_per_user = Common::Read(S::kStorageMaxStoredBytesPerUser);
    return limits;
}

StoredContent StoredContentAccess::Get(std::string_view token, std::string_view id,
                                       std::string_view range) const {
    if (service_) return service_->GetStoredContent(token, id, range);
    StoredContent result;
    result.status = 503;
    result.error = std::string(kNotInitialized);
    return result;
}

bool StoredContentAccess::MayWrite(std::string_view token) const {
    return service_ && service_->MayWrite(token);
}

bool StoredContentAccess::Create(std::string_view token, std::string_view body,
                                 std::string_view contentType, std::string& objectId,
                                 std::string& error) {
    if (service_) return service_->Create(token, body, contentType, objectId, error);
    error = std::string(kNotInitialized);
    return false;
}

bool StoredContentAccess::Store(std::string_view token, std::string_view id, std::string_view body,
                                std::string_view contentType, std::string& error) {
    if (service_) return service_->Store(token, id, body, contentType, error);
    error = std::string(kNotInitialized);
    return false;
}

StorageUpload StoredContentAccess::StartUpload(std::string_view token, std::string_view contentType,
                                               std::string_view fileName, unsigned long totalSize,
                                               std::string_view scope) {
    if (!service_) return NotInitialized();
    return service_->StartUpload(token, contentType, fileName, totalSize, scope);
}

StorageUpload StoredContentAccess::AppendUpload(std::string_view token, std::string_view uploadId,
                                                unsigned long offset, std::string_view chunk) {
    if (!service_) return NotInitialized();
    return service_->AppendUpload(token, uploadId, offset, chunk);
}

StorageUpload StoredContentAccess::CompleteUpload(std::string_view token,
                                                  std::string_view uploadId) {
    if (!service_) return NotInitialized();
    return service_->CompleteUpload(token, uploadId);
}

StorageUpload StoredContentAccess::CancelUpload(std::string_view token, std::string_view uploadId) {
    if (!service_) return NotInitialized();
    return service_->CancelUpload(token, uploadId);
}

void StoredContentAccess::RemoveExpiredUploads() {
    if (service_) service_->RemoveExpiredUploads();
}

void StoredContentAccess::Backfill() {
    if (service_) service_->Backfill();
}

bool StoredContentAccess::AttachToMessage(const Proto::Message& message, uint32_t senderGrants) {
    return !service_ || service_->AttachToMessage(message, senderGrants);
}

StoredContentAccess::DeletedLinks StoredContentAccess::LinksOfDeletions(
    const Proto::DELIVERY_MESSAGES::Command& cmd) {
    return service_ ? service_->LinksOfDeletions(cmd) : DeletedLinks{};
}

void StoredContentAccess::DeleteForDeletedMessages(const DeletedLinks& links) {
    if (service_) service_->DeleteForDeletedMessages(links);
}

std::shared_ptr<void> StoredContentAccess::ClaimLinks(const std::vector<Proto::Message>& messages) {
    if (!service_) return std::make_shared<ContentService::LinkClaim>();
    auto claim = std::make_shared<ContentService::LinkClaim>(service_->ClaimLinks(messages));
    if (!claim->held()) return nullptr;
    return claim;
}

}  // namespace Processor
