// Operations of the core whose subsystems are not built yet: each logs that it is not
// available and answers an empty or refused result, never a success.
#include <spdlog/spdlog.h>

#include <mutex>
#include <set>
#include <string>

#include "processor/Processor.h"

namespace Processor {

void Processor::NotAvailable(const char* operation) const {
    static std::mutex mutex;
    static std::set<std::string> reported;  // guarded by mutex
    {
        std::lock_guard lock(mutex);
        if (!reported.insert(operation).second) return;
    }
    error_->warn("Processor :: {0} is not available in this build", operation);
}

StoredContent Processor::GetStoredContent(std::string_view accessToken, std::string_view objectId,
                                          std::string_view range) const {
    NotAvailable("GetStoredContent");
    StoredContent result;
    result.status = 503;
    result.error = "Storage is not initialized";
    return result;
}

bool Processor::CreateStoredContent(std::string_view accessToken, std::string_view body,
                                    std::string_view contentType, std::string& objectId,
                                    std::string& error) {
    NotAvailable("CreateStoredContent");
    error = "not available";
    return false;
}

bool Processor::StoreContent(std::string_view accessToken, std::string_view objectId,
                             std::string_view body, std::string_view contentType,
                             std::string& error) {
    NotAvailable("StoreContent");
    error = "not available";
    return false;
}

StorageUpload Processor::StartStoredContentUpload(std::string_view accessToken,
                                                  std::string_view contentType,
                                                  std::string_view fileName,
                                                  unsigned long totalSize, std::string_view scope) {
    NotAvailable("StartStoredContentUpload");
    StorageUpload result;
    result.error = "not available";
    return result;
}

StorageUpload Processor::AppendStoredContentUpload(std::string_view accessToken,
                                                   std::string_view uploadId, unsigned long offset,
                                                   std::string_view chunk) {
    NotAvailable("AppendStoredContentUpload");
    StorageUpload result;
    result.error = "not available";
    return result;
}

StorageUpload Processor::CompleteStoredContentUpload(std::string_view accessToken,
                                                     std::string_view uploadId) {
    NotAvailable("CompleteStoredContentUpload");
    StorageUpload result;
    result.error = "not available";
    return result;
}

void Processor::WebRTCOffer(Session session, const Proto::WEBRTC_OFFER::Command& cmd) {
    NotAvailable("WebRTCOffer");
}

void Processor::WebRTCIceCandidate(Session session,
                                   const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd) {
    NotAvailable("WebRTCIceCandidate");
}

void Processor::WebRTCRoutes(Session session) { NotAvailable("WebRTCRoutes"); }

std::string Processor::GetMediaStats() {
    NotAvailable("GetMediaStats");
    return {};
}

std::string Processor::GetStorageStats() {
    NotAvailable("GetStorageStats");
    return {};
}

std::string Processor::GetRecordingsArchive() {
    NotAvailable("GetRecordingsArchive");
    return {};
}

}  // namespace Processor
