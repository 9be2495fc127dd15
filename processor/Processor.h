#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "processor/IProcessor.h"
#include "processor/core/CoreSettings.h"

namespace spdlog {
class logger;
}
namespace Common {
class WorkQueue;
}
namespace Security {
class Fail2Ban;
}
namespace Storage {
class Store;
}
namespace Integration {
class IntegrationManager;
}

namespace Proto {
struct Message;
}

namespace Processor {

class ClientContainer;
class ConferenceContainer;
class Media;
class UserList;
class IMManager;
class DeliveryHooks;
class MessageDelivery;
class BlobManager;
class ContentService;
class StoredContentAccess;
class CanManager;
class CanServiceJobs;
class MailSender;
class PushNotificationSender;
class ConferenceStatistics;
class API;
class WorkTimer;
class WebRTCServer;
class WebRTCSignalling;
struct Client;
class VendorService;
class Logon;
class LogonHooks;
class PasswordCheckShares;
class Directory;
class DirectoryHooks;
class RecordingIndex;
class Conferences;
class ConferenceStateMove;
class CoreStartup;
class VendorReports;
class SettingsDocument;
class ServerInfoDocument;

// The server core: the only implementation of IProcessor and the owner of every registry and
// manager. Construction touches no file or database; Run brings it into service (on the
// service thread, before the front end dispatches); the destructor runs after the front end
// has stopped and destroys the managers in reverse order of construction.
class Processor final : public IProcessor {
public:
    // Password logons are checked (argon2id: ~20 ms and 19 MiB each) on a pool of their own,
    // never on the I/O threads: one thread per hardware thread up to this many, with this many
    // checks waiting by default (PasswordCheckQueue, half kept for addresses without recent
    // failures) and Logon::kPasswordCheckQueueBytes. A logon finding no place is refused at once.
    static constexpr size_t kPasswordCheckMaxThreads = 64;
    static constexpr size_t kPasswordCheckQueue = 64;

    Processor();
    ~Processor() override;
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    std::string GetDataFromFile(const std::string& path) override;
    StaticContent GetStaticContent(std::string_view path) const override;
    StoredContent GetStoredContent(std::string_view accessToken, std::string_view objectId,
                                   std::string_view range) const override;
    bool CreateStoredContent(std::string_view accessToken, std::string_view body,
                             std::string_view contentType, std::string& objectId,
                             std::string& error) override;
    bool StoreContent(std::string_view accessToken, std::string_view objectId,
                      std::string_view body, std::string_view contentType,
                      std::string& error) override;
    StorageUpload StartStoredContentUpload(std::string_view accessToken,
                                           std::string_view contentType, std::string_view fileName,
                                           unsigned long totalSize,
                                           std::string_view scope) override;
    StorageUpload AppendStoredContentUpload(std::string_view accessToken, std::string_view uploadId,
                                            unsigned long offset, std::string_view chunk) override;
    StorageUpload CompleteStoredContentUpload(std::string_view accessToken,
                                              std::string_view uploadId) override;
    StorageUpload CancelStoredContentUpload(std::string_view accessToken,
                                            std::string_view uploadId) override;
    std::string GetBinFile(std::string_view fileName) const override;
    std::string GetDocFile(std::string_view fileName) const override;
    std::string GetPkiPage() const override;
    std::string GetPkiRootCA() const override;
    long CreateGroup(long parentId, std::string_view name, std::string_view tag,
                     std::string_view password, bool limited, std::string_view guid, long ownerId,
                     const std::vector<int64_t>* members, EditResult* outcome) override;
    EditResult EditGroup(long groupId, long parentId, std::string_view name, std::string_view tag,
                         long ownerId, std::string_view password, int grants, std::string_view guid,
                         const std::vector<int64_t>* members) override;
    void DeleteGroup(long groupId) override;
    std::string GetGroupTag(long groupId) override;
    bool IsGroupTagDuplicated(std::string_view tag) override;
    long CreateUser(const std::vector<Proto::Group>& groups, std::string_view displayName,
                    std::string_view login, std::string_view password, int number,
                    unsigned long timeLimit, bool mayCreateConferences, bool udpDenied,
                    bool consolidatorTransport, std::string_view guid) override;
    long CreateUserWithProfile(const std::vector<Proto::Group>& groups,
                               std::string_view displayName, std::string_view login,
                               std::string_view password, int number, unsigned long timeLimit,
                               uint32_t grants, const UserProfile& profile) override;
    EditResult EditUser(long userId, const std::vector<Proto::Group>& groups, std::string_view name,
                        std::string_view login, std::string_view password, int number,
                        long timeLimit, int allowCreateConference, int useOnlyTcp,
                        int useConsolidator, std::string_view guid, std::string_view avatar,
                        std::string_view position, std::string_view phone, std::string_view email,
                        std::string_view bio, std::string_view birthDate, std::string_view gender,
                        std::string_view digitalFootprint, bool hasAvatar, bool hasPosition,
                        bool hasPhone, bool hasEmail, bool hasBio, bool hasBirthDate,
                        bool hasGender, bool hasDigitalFootprint, long grants,
                        bool replaceGroups) override;
    void DeleteUser(long userId) override;
    DeliveryResult DeliverMessagesAs(long userId,
                                     const Proto::DELIVERY_MESSAGES::Command& cmd) override;
    void RefreshContactLists() override;
    void LoadUsersList(std::string_view text) override;
    void ChangeUserSetting(std::string_view key, std::string_view value) override;
    long SaveConference(long conferenceId, std::string_view name, std::string_view tag,
                        std::string_view description, long founderId, int type, int grants,
                        std::string_view avatar, std::string& refusal) override;
    long SavePartnerConference(long conferenceId, std::string_view name, std::string_view tag,
                               std::string_view description, long founderId, int type,
                               int grants, std::string_view avatar,
                               std::string& refusal) override;
    long SaveConferenceWithSchedule(long conferenceId, std::string_view name, std::string_view tag,
                                    std::string_view description, long founderId, int type,
                                    int grants, std::string_view avatar,
                                    const std::vector<ConferenceScheduleEntry>& schedule,
                                    std::string& refusal) override;
    bool DeleteConf(std::string_view conferenceId) override;
    void ShutdownConf(std::string_view conferenceId) override;
    void RefreshConferenceLists() override;
    std::string EditConfMembers(std::string_view conferenceId, std::string_view userId,
                                std::string_view action) override;
    bool SetConferenceMembers(long conferenceId, const std::vector<Proto::Member>& members,
                              std::string& refusal) override;
    std::string EditScheduleConf(std::string_view unused, std::string_view conferenceId,
                                 std::string_view entryId, std::string_view start,
                                 std::string_view monday, std::string_view tuesday,
                                 std::string_view wednesday, std::string_view thursday,
                                 std::string_view friday, std::string_view saturday,
                                 std::string_view sunday, std::string_view length,
                                 std::string_view action) override;
    bool GetSecureEnabled() const override;
    bool GetAllowRegisterOnClient() const override;
    bool GetNeedRestart() override;
    void UserUpdate(Session session, const Proto::USER_UPDATE_REQUEST::Command& cmd) override;
    void SSONegotiate(Session session, const Proto::SSO_NEGOTIATE_REQUEST::Command& cmd) override;
    void Logon(Session session, const Proto::CONNECT_REQUEST::Command& cmd) override;
    void Logout(Session session, bool hard) override;
    void SetMaxBitrate(Session session, const Proto::SET_MAX_BITRATE::Command& cmd) override;
    void GroupList(Session session) override;
    void SearchContact(Session session, const Proto::SEARCH_CONTACT::Command& cmd) override;
    void ConferencesList(Session session) override;
    void ConnectToConference(Session session,
                             const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd) override;
    void DisconnectFromConference(Session session) override;
    void GetNewDeviceParams(Session session, const Proto::DEVICE_PARAMS::Command& cmd) override;
    void AddCaptureDevice(Session session, const Proto::DEVICE_CONNECT::Command& cmd) override;
    void DeleteCaptureDevice(Session session,
                             const Proto::DEVICE_DISCONNECT::Command& cmd) override;
    void AddReceiverToTranslation(Session session,
                                  const Proto::RENDERER_CONNECT::Command& cmd) override;
    void DeleteReceiverFromTranslation(Session session,
                                       const Proto::RENDERER_DISCONNECT::Command& cmd) override;
    void ChangeResolution(Session session, const Proto::RESOLUTION_CHANGE::Command& cmd) override;
    void MicrophoneActive(Session session, const Proto::MICROPHONE_ACTIVE::Command& cmd) override;
    void CallRequest(Session session, const Proto::CALL_REQUEST::Command& cmd) override;
    void CallResponse(Session session, const Proto::CALL_RESPONSE::Command& cmd) override;
    void UpdateContacts(Session session, const Proto::CONTACTS_UPDATE::Command& cmd) override;
    void UpdateGroup(Session session, const Proto::GROUP_UPDATE_REQUEST::Command& cmd) override;
    void UpdateConference(Session session,
                          const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd) override;
    void CreateTempConference(Session session,
                              const Proto::CREATE_TEMP_CONFERENCE::Command& cmd) override;
    void SendConnectToConference(Session session,
                                 const Proto::SEND_CONNECT_TO_CONFERENCE::Command& cmd) override;
    void TurnSpeaker(Session session) override;
    void WantSpeak(Session session, const Proto::WANT_SPEAK::Command& cmd) override;
    void DeclineConferenceInvite(Session session,
                                 const Proto::SCHEDULE_CONNECT::Command& cmd) override;
    void DeliveryMessages(Session session, const Proto::DELIVERY_MESSAGES::Command& cmd) override;
    void LoadMessages(Session session, const Proto::LOAD_MESSAGES::Command& cmd) override;
    void LoadBlobs(Session session, const Proto::LOAD_BLOBS::Command& cmd) override;
    void RequestMediaAddresses(Session session) override;
    void WebRTCOffer(Session session, const Proto::WEBRTC_OFFER::Command& cmd) override;
    void WebRTCIceCandidate(Session session,
                            const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd) override;
    void WebRTCRoutes(Session session) override;
    void PushSubscriptionUpdate(Session session,
                                const Proto::PUSH_SUBSCRIPTION_UPDATE::Command& cmd) override;
    void MemberAction(Session session, const Proto::MEMBER_ACTION::Command& cmd) override;
    void CanOpen(Session session, std::string_view bearerToken) override;
    void CanMessage(Session session, std::string_view frame) override;
    void CanClose(Session session) override;
    bool HandleClientDiagnosticCommand(Session session, std::string_view frame) override;
    std::string GetCanStats() override;
    std::string SubmitCanJob(std::string_view body, int* status) override;
    std::string CancelCanJob(std::string_view body, int* status) override;
    void WSBinary(Session session, std::string_view frame) override;
    bool ReportMalformedInput(Session session) override;
    bool IsAddressBanned(std::string_view address, Security::InterfaceType entry) const override;
    void CountFailedSecret(std::string_view address, Security::InterfaceType entry) override;
    bool IsIssuedAccessToken(std::string_view token) const override;
    std::string HandleAPI(std::string_view accessToken, int method, int version,
                          std::string_view path, std::string_view body, int* status,
                          std::string_view clientAddress) override;
    bool GetAccessTokenIdentity(std::string_view token, long& clientId, unsigned int& grants,
                                std::string_view scope) const override;
    std::string RefreshAccessToken(std::string_view refreshToken, int* status) override;
    std::string LogoutAccessToken(std::string_view accessToken, std::string_view body,
                                  int* status) override;
    bool IssueServiceAccessToken(std::string_view account, std::string& token,
                                 std::string& error) const override;
    bool IssueServiceAccessTokenForClient(long clientId, std::string_view account,
                                          const std::vector<std::string>& scopes,
                                          std::string& token, std::string& error) const override;
    void RedirectUser(std::string_view login, std::string_view address) override;
    std::string GetServerInfo(bool full) override;
    std::string GetAdminServerSettings() override;
    bool SaveAdminServerSettings(std::string_view settings, std::string& error) override;
    bool IsMailEnabled() const override;
    bool QueueEmail(std::string to, std::string subject, std::string plainBody,
                    std::string htmlBody, std::string& error) override;
    bool SendTestEmail(std::string to, std::string& error) override;
    std::string GetMediaStats() override;
    std::string GetStorageStats() override;
    std::string GetRecordingsArchive() override;
    std::string GetConferenceStatistics() override;
    bool SubmitConferenceReview(long userId, std::string_view conferenceTag, int rating,
                                std::string_view comment, std::string& error) override;
    std::vector<std::string> GetActiveConferenceTags() override;
    std::string GetActiveConferencesJson() override;
    void GetAPIGroups(long startGroupId, int unused,
                      std::vector<Proto::Group>& groups) const override;
    void CheckUpdates() override;
    bool Run() override;

    // Ends every command session stale for at least the grace period; any thread.
    void CleanupExpiredStaleCommandSessions();
    // Stores last_seen and tells every live command session whose contact list shows the user
    // (his own always) that he is on- or offline.
    void SendChangeContactState(int64_t userId, bool online);
    // Whether user `from` may start a private chat or a call with user `to`
    // (Directory::MayStartContact). Any thread; reads the databases.
    bool MayStartContact(const Client& from, int64_t to);

    // Chat mutes (messaging): sends a logged-on session its "chat_mute_list". Any I/O thread.
    void SendChatMuteList(Session session);

    // Settings the core holds, as loaded at start or saved later. Safe from any thread.
    using Settings = CoreSettings::Values;
    Settings GetSettings() const;
    // The core's bind address (a copy): where clients send media, the address the server
    // information and the PKI page fall back to. Any thread.
    std::string GetServerAddress() const;
    bool GetDowngradeClients() const { return downgradeClients_; }

    // A member's order and grants in a stored conference; 0 when not a member.
    uint32_t GetUsersConferenceOrder(int64_t clientId, int64_t conferenceId) const;
    uint32_t GetUsersConferenceGrants(int64_t clientId, int64_t conferenceId) const;

    // Conferences (the area processor/conference/): what other areas and tests call here.
    // Closes the session's call statistics row and its attendance; safe without either.
    void FinishCallStats(const Session& session);
    // By the tag of a live conference (deleted rows are not looked at); 0 when none.
    uint32_t GetUsersConferenceOrder(int64_t clientId, std::string_view tag) const;
    uint32_t GetUsersConferenceGrants(int64_t clientId, std::string_view tag) const;
    // Moves a conference's chat history, recordings and attachment scopes from one tag to
    // another (ConferenceStateMove); false (logged) when a store could not be changed.
    bool MoveConferenceState(std::string_view from, std::string_view to);

private:
    // The address clients connect to: the configured address, else the server address.
    std::string ConnectHost() const;
    // The user's private group first, then the groups of its memberships.
    std::vector<Proto::Group> GetUserGroups(int64_t userId) const;
    // Applies a client's "chat_mute_update" request object (messaging). Any I/O thread.
    void UpdateChatMute(Session session, const nlohmann::json& request);

    // Logons (processor/logon): what the area asks of the rest of the core
    // (ProcessorLogonArea.cpp), and the area made with it.
    struct LogonCalls;
    void MakeLogon();

    // --- users, groups and contacts (processor/directory) ---------------------------------
    // The area, over its hooks on the core's settings (ProcessorDirectory.cpp).
    void MakeDirectory();

    bool EnsureStorageDatabase();
    void GarbageCollectStoredContent();
    // The periodic removal of unfinished uploads past their time to live (work timer thread).
    void RemoveExpiredStoredUploads();
    bool EnsureRecordsDatabase();
    void RepairRecordingArtifactStorageScopes();
    // The settings and registries as the main database holds them, and the relays set up.
    void LoadStart(CoreStartup& startup);
    void BackfillStoredContentMessageAccess();
    // Stored content linked from a message opens to the message's chat; deleted messages
    // take the sender's chat blobs that nothing else links.
    void AttachStoredContentToMessage(const Proto::Message& message, uint32_t senderGrants);
    void DeleteStoredContentForDeletedMessages(const Proto::DELIVERY_MESSAGES::Command& cmd);
    // Deliveries of batches (processor/messaging), and the core's side of what they ask.
    class DeliveryLink;
    void MakeDelivery();
    void IndexRecordingArtifactFromCanEvent(const std::string& event);
    // Recorder reports, records.db and the archive (processor/can/ProcessorRecordings.cpp).
    std::unique_ptr<RecordingIndex> MakeRecordingIndex();

    // The server information document over the settings and the live counts, and the move of a
    // conference's state across its stores: made with the core.
    void MakeServerInfo();
    void MakeConferenceStateMove();

    // The helpers behind the start, the vendor's reports and the settings document, each
    // made for one call over the core's members.
    CoreStartup Startup();
    VendorReports Reports();
    SettingsDocument SettingsDoc();

    // What test support reaches inside a running core (tests/support/ProcessorPeer.h).
    friend class ProcessorPeer;
    // The area adapters the core hands its areas (nested classes, so that they may reach its
    // members), made with the core.
    class ConferenceHooksAdapter;

    // The data members, in the order of construction; destruction runs in reverse, after the
    // destructor has stopped every thread. The directory's two come first: made in the body,
    // they go last.
    std::unique_ptr<DirectoryHooks> directoryLink_;
    std::unique_ptr<Directory> directory_;
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    std::unique_ptr<ClientContainer> clients_;
    std::unique_ptr<ConferenceContainer> conferences_;
    std::unique_ptr<UserList> users_;
    std::unique_ptr<IMManager> messages_;
    std::unique_ptr<DeliveryHooks> deliveryLink_;
    std::unique_ptr<MessageDelivery> delivery_;
    std::unique_ptr<BlobManager> blobs_;
    // The media area: relays, issued identifiers and the WebSocket media channel.
    std::unique_ptr<Media> media_;
    std::unique_ptr<CanManager> can_;
    // Service-token jobs and client diagnostics on the worker nodes.
    std::unique_ptr<CanServiceJobs> serviceJobs_;
    std::unique_ptr<MailSender> mail_;
    std::unique_ptr<PushNotificationSender> push_;
    std::unique_ptr<ConferenceStatistics> statistics_;
    std::unique_ptr<Integration::IntegrationManager> integration_;
    std::unique_ptr<API> api_;
    std::unique_ptr<WorkTimer> workTimer_;
    std::unique_ptr<WebRTCServer> webrtcServer_;
    // WebRTC signalling over the bridge and the media area.
    std::unique_ptr<WebRTCSignalling> webrtcSignalling_;
    std::unique_ptr<Security::Fail2Ban> fail2Ban_;
    std::unique_ptr<Storage::Store> store_;
    // Made by EnsureStorageDatabase once the database paths are known.
    std::unique_ptr<ContentService> content_;
    // The stored-content operations over content_, answering for it until it is made.
    std::unique_ptr<StoredContentAccess> storedContent_;
    // Indexes recorder reports; made with the core, given its paths by EnsureRecordsDatabase.
    std::unique_ptr<RecordingIndex> recordings_;
    // The waiting places of the password pool, shared by logons and the users' own requests.
    std::unique_ptr<PasswordCheckShares> passwordCheckShares_;
    // Stopped first in the destructor, while everything a logon touches still exists.
    std::unique_ptr<Common::WorkQueue> passwordChecks_;
    std::unique_ptr<LogonHooks> logonCalls_;
    std::unique_ptr<::Processor::Logon> logon_;
    std::string mainDbPath_;
    std::string storageDbPath_;
    std::string historyDbPath_;
    std::string recordsDbPath_;
    std::string statisticsDbPath_;
    CoreSettings settings_;
    // Made in the body over the settings, the vendor link and the live counts.
    std::unique_ptr<ServerInfoDocument> serverInfo_;
    bool downgradeClients_ = false;
    std::atomic<bool> needRestart_{false};
    // The conference area and the core's side of its hooks (processor/conference/); the work
    // timer and its list worker stop in the destructor before these go.
    std::unique_ptr<ConferenceHooksAdapter> conferenceHooks_;
    // What a conference keeps under its tag, moved store by store when the tag changes hands.
    std::unique_ptr<ConferenceStateMove> conferenceStateMove_;
    std::unique_ptr<::Processor::Conferences> conferenceArea_;
    // Stopped by the destructor after it has queued the removal notice.
    std::unique_ptr<VendorService> vendor_;
};

}  // namespace Processor
