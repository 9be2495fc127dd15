#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "processor/StorageUpload.h"
#include "processor/StoredContent.h"

namespace Proto {
struct Message;
}
namespace Proto::DELIVERY_MESSAGES {
struct Command;
}

namespace Processor {

class ContentService;
struct ContentLimits;

// The stored-content operations as the core offers them, over the content service that the
// core makes once its database paths are known. Until then (or when the service was never
// made) each request answers that the storage is not initialized, the maintenance calls do
// nothing, every link claim is held and every attachment counts as opened (there is nothing to
// open it in). Any thread, as the service's own operations; the
// holder of the service outlives this.
class StoredContentAccess {
public:
    explicit StoredContentAccess(const std::unique_ptr<ContentService>& service)
        : service_(service) {}

    // The limits as the settings hold them at the call.
    static ContentLimits ReadLimits();

    StoredContent Get(std::string_view token, std::string_view id, std::string_view range) const;
    bool Create(std::string_view token, std::string_view body, std::string_view contentType,
                std::string& objectId, std::string& error);
    bool Store(std::string_view token, std::string_view id, std::string_view body,
               std::string_view contentType, std::string& error);
    StorageUpload StartUpload(std::string_view token, std::string_view contentType,
                              std::string_view fileName, unsigned long totalSize,
                              std::string_view scope);
    StorageUpload AppendUpload(std::string_view token, std::string_view uploadId,
                               unsigned long offset, std::string_view chunk);
    StorageUpload CompleteUpload(std::string_view token, std::string_view uploadId);
    StorageUpload CancelUpload(std::string_view token, std::string_view uploadId);
    bool MayWrite(std::string_view token) const;

    // The start-up clean-up is the service's opening alone: nothing here reaches it.
    void RemoveExpiredUploads();
    void Backfill();
    // False when the links could not be opened (ContentService::AttachToMessage).
    bool AttachToMessage(const Proto::Message& message, uint32_t senderGrants);
    // (blob id, message guid) pairs, as ContentService gives them (and records).
    using DeletedLinks = std::vector<std::pair<std::string, std::string>>;
    DeletedLinks LinksOfDeletions(const Proto::DELIVERY_MESSAGES::Command& cmd);
    void DeleteForDeletedMessages(const DeletedLinks& links);
    // The service's claim on the objects the messages link (ContentService::LinkClaim), held
    // until the pointer goes; null when the claim was refused.
    std::shared_ptr<void> ClaimLinks(const std::vector<Proto::Message>& messages);

private:
    const std::unique_ptr<ContentService>& service_;
};

}  // namespace Processor
