// The core's stored-content operations: each goes to StoredContentAccess, which answers until
// the content service is made at start.
#include "processor/content/StoredContentAccess.h"
#include "processor/root/CoreParts.h"
#include "processor/root/Processor.h"

namespace Processor {

// The three texts are views on the caller's memory and must outlive the call. The access token
// goes along unexamined, so this layer decides nothing about rights.
StoredContent Processor::GetStoredContent(std::string_view accessToken, std::string_view objectId,
                                          std::string_view range) const {
    return parts_->ContentAccess().Get(accessToken, objectId, range);
}

// The object id is an output here, while StoreContent takes it as input: this one is for content
// that has no id yet.
bool Processor::CreateStoredContent(std::string_view accessToken, std::string_view body,
                                    std::string_view contentType, std::string& objectId,
                                    std::string& error) {
    return parts_->ContentAccess().Create(accessToken, body, contentType, objectId, error);
}

// The caller names the object, and only error is written back.
bool Processor::StoreContent(std::string_view accessToken, std::string_view objectId,
                             std::string_view body, std::string_view contentType,
                             std::string& error) {
    return parts_->ContentAccess().Store(accessToken, objectId, body, contentType, error);
}

// An upload starts here with its total size; the later calls carry an upload id in place of the
// type and name given now.
StorageUpload Processor::StartStoredContentUpload(std::string_view accessToken,
                                                  std::string_view contentType,
                                                  std::string_view fileName,
                                                  unsigned long totalSize, std::string_view scope) {
    return parts_->ContentAccess().StartUpload(accessToken, contentType, fileName, totalSize,
                                               scope);
}

// Each chunk comes with its own offset, passed on unchanged: no position is kept at this level
// between calls.
StorageUpload Processor::AppendStoredContentUpload(std::string_view accessToken,
                                                   std::string_view uploadId, unsigned long offset,
                                                   std::string_view chunk) {
    return parts_->ContentAccess().AppendUpload(accessToken, uploadId, offset, chunk);
}

// Completing and cancelling take the same two keys, the access token and the upload id.
StorageUpload Processor::CompleteStoredContentUpload(std::string_view accessToken,
                                                     std::string_view uploadId) {
    return parts_->ContentAccess().CompleteUpload(accessToken, uploadId);
}

StorageUpload Processor::CancelStoredContentUpload(std::string_view accessToken,
                                                   std::string_view uploadId) {
    return parts_->ContentAccess().CancelUpload(accessToken, uploadId);
}

// Asks about the token alone, with no object named.
bool Processor::MayStoreContent(std::string_view accessToken) const {
    return parts_->ContentAccess().MayWrite(accessToken);
}

// Unlike the operations above, this is answered by CoreParts itself and does not go through
// ContentAccess().
std::string Processor::GetStorageStats() { return parts_->StorageStats(); }

}  // namespace Processor
