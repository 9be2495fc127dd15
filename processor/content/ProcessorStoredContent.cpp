// The core's stored-content operations: the service made at start, and the forwards to it
// (StoredContentAccess answers until it is made).
#include "integration/IntegrationManager.h"
#include "processor/Processor.h"
#include "processor/content/ContentService.h"
#include "processor/content/StoredContentAccess.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "storage/Store.h"

namespace Processor {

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
    hooks.limits = &StoredContentAccess::ReadLimits;
    content_ = std::make_unique<ContentService>(store_.get(), storageDbPath_, historyDbPath_,
                                                std::move(hooks), system_, error_);
    return content_->EnsureDatabase();
}

void Processor::GarbageCollectStoredContent() { storedContent_->GarbageCollect(); }

void Processor::RemoveExpiredStoredUploads() { storedContent_->RemoveExpiredUploads(); }

void Processor::BackfillStoredContentMessageAccess() { storedContent_->Backfill(); }

void Processor::AttachStoredContentToMessage(const Proto::Message& message, uint32_t senderGrants) {
    storedContent_->AttachToMessage(message, senderGrants);
}

void Processor::DeleteStoredContentForDeletedMessages(
    const Proto::DELIVERY_MESSAGES::Command& cmd) {
    storedContent_->DeleteForDeletedMessages(cmd);
}

StoredContent Processor::GetStoredContent(std::string_view accessToken, std::string_view objectId,
                                          std::string_view range) const {
    return storedContent_->Get(accessToken, objectId, range);
}

bool Processor::CreateStoredContent(std::string_view accessToken, std::string_view body,
                                    std::string_view contentType, std::string& objectId,
                                    std::string& error) {
    return storedContent_->Create(accessToken, body, contentType, objectId, error);
}

bool Processor::StoreContent(std::string_view accessToken, std::string_view objectId,
                             std::string_view body, std::string_view contentType,
                             std::string& error) {
    return storedContent_->Store(accessToken, objectId, body, contentType, error);
}

StorageUpload Processor::StartStoredContentUpload(std::string_view accessToken,
                                                  std::string_view contentType,
                                                  std::string_view fileName,
                                                  unsigned long totalSize, std::string_view scope) {
    return storedContent_->StartUpload(accessToken, contentType, fileName, totalSize, scope);
}

StorageUpload Processor::AppendStoredContentUpload(std::string_view accessToken,
                                                   std::string_view uploadId, unsigned long offset,
                                                   std::string_view chunk) {
    return storedContent_->AppendUpload(accessToken, uploadId, offset, chunk);
}

StorageUpload Processor::CompleteStoredContentUpload(std::string_view accessToken,
                                                     std::string_view uploadId) {
    return storedContent_->CompleteUpload(accessToken, uploadId);
}

StorageUpload Processor::CancelStoredContentUpload(std::string_view accessToken,
                                                   std::string_view uploadId) {
    return storedContent_->CancelUpload(accessToken, uploadId);
}

std::string Processor::GetStorageStats() {
    return ContentService::StatsOf(content_.get(), store_.get(), storageDbPath_, historyDbPath_,
                                   system_, error_);
}

}  // namespace Processor
