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

long Processor::CreateGroup(long parentId, std::string_view name, std::string_view tag,
                            std::string_view password, bool limited, std::string_view guid,
                            long ownerId) {
    NotAvailable("CreateGroup");
    return 0;
}

void Processor::EditGroup(long groupId, long parentId, std::string_view name, std::string_view tag,
                          long ownerId, std::string_view password, int grants,
                          std::string_view guid) {
    NotAvailable("EditGroup");
}

void Processor::DeleteGroup(long groupId) { NotAvailable("DeleteGroup"); }

std::string Processor::GetGroupTag(long groupId) {
    NotAvailable("GetGroupTag");
    return {};
}

bool Processor::IsGroupTagDuplicated(std::string_view tag) {
    NotAvailable("IsGroupTagDuplicated");
    return false;
}

long Processor::CreateUser(const std::vector<Proto::Group>& groups, std::string_view displayName,
                           std::string_view login, std::string_view password, int number,
                           unsigned long timeLimit, bool mayCreateConferences, bool udpDenied,
                           bool consolidatorTransport, std::string_view guid) {
    NotAvailable("CreateUser");
    return 0;
}

void Processor::EditUser(long userId, const std::vector<Proto::Group>& groups,
                         std::string_view name, std::string_view login, std::string_view password,
                         int number, long timeLimit, int allowCreateConference, int useOnlyTcp,
                         int useConsolidator, std::string_view guid, std::string_view avatar,
                         std::string_view position, std::string_view phone, std::string_view email,
                         std::string_view bio, std::string_view birthDate, std::string_view gender,
                         std::string_view digitalFootprint, bool hasAvatar, bool hasPosition,
                         bool hasPhone, bool hasEmail, bool hasBio, bool hasBirthDate,
                         bool hasGender, bool hasDigitalFootprint, long grants,
                         bool replaceGroups) {
    NotAvailable("EditUser");
}

void Processor::DeleteUser(long userId) { NotAvailable("DeleteUser"); }

void Processor::RefreshContactLists() { NotAvailable("RefreshContactLists"); }

void Processor::LoadUsersList(std::string_view text) { NotAvailable("LoadUsersList"); }

void Processor::ChangeUserSetting(std::string_view key, std::string_view value) {
    NotAvailable("ChangeUserSetting");
}

long Processor::SaveConference(long conferenceId, std::string_view name, std::string_view tag,
                               std::string_view description, long founderId, int type, int grants,
                               std::string_view avatar, std::string& refusal) {
    NotAvailable("SaveConference");
    return 0;
}

void Processor::DeleteConf(std::string_view conferenceId) { NotAvailable("DeleteConf"); }

void Processor::ShutdownConf(std::string_view conferenceId) { NotAvailable("ShutdownConf"); }

void Processor::RefreshConferenceLists() { NotAvailable("RefreshConferenceLists"); }

std::string Processor::EditConfMembers(std::string_view conferenceId, std::string_view userId,
                                       std::string_view action) {
    NotAvailable("EditConfMembers");
    return {};
}

void Processor::SetConferenceMembers(long conferenceId, const std::vector<Proto::Member>& members) {
    NotAvailable("SetConferenceMembers");
}

std::string Processor::EditScheduleConf(std::string_view unused, std::string_view conferenceId,
                                        std::string_view entryId, std::string_view start,
                                        std::string_view monday, std::string_view tuesday,
                                        std::string_view wednesday, std::string_view thursday,
                                        std::string_view friday, std::string_view saturday,
                                        std::string_view sunday, std::string_view length,
                                        std::string_view action) {
    NotAvailable("EditScheduleConf");
    return {};
}

void Processor::UserUpdate(Session session, const Proto::USER_UPDATE_REQUEST::Command& cmd) {
    NotAvailable("UserUpdate");
}

void Processor::SetMaxBitrate(Session session, const Proto::SET_MAX_BITRATE::Command& cmd) {
    NotAvailable("SetMaxBitrate");
}

void Processor::GroupList(Session session) { NotAvailable("GroupList"); }

void Processor::SearchContact(Session session, const Proto::SEARCH_CONTACT::Command& cmd) {
    NotAvailable("SearchContact");
}

void Processor::ConferencesList(Session session) { NotAvailable("ConferencesList"); }

void Processor::ConnectToConference(Session session,
                                    const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd) {
    NotAvailable("ConnectToConference");
}

void Processor::DisconnectFromConference(Session session) {
    NotAvailable("DisconnectFromConference");
}

void Processor::GetNewDeviceParams(Session session, const Proto::DEVICE_PARAMS::Command& cmd) {
    NotAvailable("GetNewDeviceParams");
}

void Processor::AddCaptureDevice(Session session, const Proto::DEVICE_CONNECT::Command& cmd) {
    NotAvailable("AddCaptureDevice");
}

void Processor::DeleteCaptureDevice(Session session, const Proto::DEVICE_DISCONNECT::Command& cmd) {
    NotAvailable("DeleteCaptureDevice");
}

void Processor::AddReceiverToTranslation(Session session,
                                         const Proto::RENDERER_CONNECT::Command& cmd) {
    NotAvailable("AddReceiverToTranslation");
}

void Processor::DeleteReceiverFromTranslation(Session session,
                                              const Proto::RENDERER_DISCONNECT::Command& cmd) {
    NotAvailable("DeleteReceiverFromTranslation");
}

void Processor::ChangeResolution(Session session, const Proto::RESOLUTION_CHANGE::Command& cmd) {
    NotAvailable("ChangeResolution");
}

void Processor::MicrophoneActive(Session session, const Proto::MICROPHONE_ACTIVE::Command& cmd) {
    NotAvailable("MicrophoneActive");
}

void Processor::CallRequest(Session session, const Proto::CALL_REQUEST::Command& cmd) {
    NotAvailable("CallRequest");
}

void Processor::CallResponse(Session session, const Proto::CALL_RESPONSE::Command& cmd) {
    NotAvailable("CallResponse");
}

void Processor::UpdateContacts(Session session, const Proto::CONTACTS_UPDATE::Command& cmd) {
    NotAvailable("UpdateContacts");
}

void Processor::UpdateGroup(Session session, const Proto::GROUP_UPDATE_REQUEST::Command& cmd) {
    NotAvailable("UpdateGroup");
}

void Processor::UpdateConference(Session session,
                                 const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd) {
    NotAvailable("UpdateConference");
}

void Processor::CreateTempConference(Session session,
                                     const Proto::CREATE_TEMP_CONFERENCE::Command& cmd) {
    NotAvailable("CreateTempConference");
}

void Processor::SendConnectToConference(Session session,
                                        const Proto::SEND_CONNECT_TO_CONFERENCE::Command& cmd) {
    NotAvailable("SendConnectToConference");
}

void Processor::TurnSpeaker(Session session) { NotAvailable("TurnSpeaker"); }

void Processor::WantSpeak(Session session, const Proto::WANT_SPEAK::Command& cmd) {
    NotAvailable("WantSpeak");
}

void Processor::DeclineConferenceInvite(Session session,
                                        const Proto::SCHEDULE_CONNECT::Command& cmd) {
    NotAvailable("DeclineConferenceInvite");
}

void Processor::RequestMediaAddresses(Session session) { NotAvailable("RequestMediaAddresses"); }

void Processor::WebRTCOffer(Session session, const Proto::WEBRTC_OFFER::Command& cmd) {
    NotAvailable("WebRTCOffer");
}

void Processor::WebRTCIceCandidate(Session session,
                                   const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd) {
    NotAvailable("WebRTCIceCandidate");
}

void Processor::WebRTCRoutes(Session session) { NotAvailable("WebRTCRoutes"); }

void Processor::PushSubscriptionUpdate(Session session,
                                       const Proto::PUSH_SUBSCRIPTION_UPDATE::Command& cmd) {
    NotAvailable("PushSubscriptionUpdate");
}

void Processor::MemberAction(Session session, const Proto::MEMBER_ACTION::Command& cmd) {
    NotAvailable("MemberAction");
}

void Processor::CanOpen(Session session, std::string_view bearerToken) { NotAvailable("CanOpen"); }

void Processor::CanMessage(Session session, std::string_view frame) { NotAvailable("CanMessage"); }

void Processor::CanClose(Session session) { NotAvailable("CanClose"); }

std::string Processor::GetCanStats() {
    NotAvailable("GetCanStats");
    return {};
}

std::string Processor::SubmitCanJob(std::string_view body, int* status) {
    NotAvailable("SubmitCanJob");
    if (status) *status = 501;
    return {};
}

std::string Processor::CancelCanJob(std::string_view body, int* status) {
    NotAvailable("CancelCanJob");
    if (status) *status = 501;
    return {};
}

void Processor::WSBinary(Session session, std::string_view frame) { NotAvailable("WSBinary"); }

std::string Processor::HandleAPI(std::string_view accessToken, int method, int version,
                                 std::string_view path, std::string_view body, int* status) {
    NotAvailable("HandleAPI");
    if (status) *status = 501;
    return {};
}

bool Processor::IsMailEnabled() const {
    NotAvailable("IsMailEnabled");
    return false;
}

bool Processor::QueueEmail(std::string to, std::string subject, std::string plainBody,
                           std::string htmlBody, std::string& error) {
    NotAvailable("QueueEmail");
    error = "not available";
    return false;
}

bool Processor::SendTestEmail(std::string to, std::string& error) {
    NotAvailable("SendTestEmail");
    error = "not available";
    return false;
}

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

std::string Processor::GetConferenceStatistics() {
    NotAvailable("GetConferenceStatistics");
    return {};
}

bool Processor::SubmitConferenceReview(long userId, std::string_view conferenceTag, int rating,
                                       std::string_view comment, std::string& error) {
    NotAvailable("SubmitConferenceReview");
    error = "not available";
    return false;
}

std::vector<std::string> Processor::GetActiveConferenceTags() {
    NotAvailable("GetActiveConferenceTags");
    return {};
}

std::string Processor::GetActiveConferencesJson() {
    NotAvailable("GetActiveConferencesJson");
    return {};
}

void Processor::GetAPIGroups(long startGroupId, int unused,
                             std::vector<Proto::Group>& groups) const {
    NotAvailable("GetAPIGroups");
}

}  // namespace Processor
