/*
 * Presents the server to its callers as one object whose methods hold next to no logic: a call
 * arrives here and typically passes to an area held by CoreParts, whose result goes back
 * unchanged. The single field parts_ is the only state, so what the areas share they share through
 * CoreParts and not through this class. Operations on a client connection take a Session first and
 * return nothing, save HandleClientDiagnosticCommand and ReportMalformedInput. Administrative ones
 * tend to answer by return value, often with an error, refusal or status filled in beside it. Text
 * mostly comes in as string_view, so the caller's buffer has to last for the whole call.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "processor/IProcessor.h"

namespace Processor {

// Declared but not included, which keeps the headers of the areas out of everything that includes
// this one. Code that reaches through parts_ must therefore include CoreParts.h itself, as the
// Processor*.cpp files do.
class CoreParts;

// The server core: the only implementation of IProcessor, and with CoreParts the composition
// root, the one place that sees every area. Each operation goes to the part that answers it
// (CoreParts, which builds, starts and stops them). Construction reads the settings and the
// database paths but opens no file or database; Run brings the core into service (on the
// service thread, before the front end dispatches); the destructor runs after the front end has
// stopped.
class Processor final : public IProcessor {
public:
    // Hands CoreParts a reference to this object while parts_ is still being initialised. Until
    // the constructor returns, CoreParts must not call back into an operation that goes through
    // parts_.
    Processor();
    // Defaulted in Processor.cpp and not here, because destroying the unique_ptr needs the
    // complete CoreParts type. Defaulting it in the header would fail to compile for includers
    // that see only the forward declaration.
    ~Processor() override;
    // CoreParts is built with a reference to this one Processor, so a copy could not share or take
    // over the parts. Declaring the copy operations deleted also keeps the compiler from
    // generating moves, so the object stays at one address for life.
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // Loads the path exactly as given, while GetBinFile and GetDocFile put the install path and a
    // folder in front of theirs.
    std::string GetDataFromFile(const std::string& path) override;
    // Also hands the core's error log to the loader, which is why this needs the parts while
    // GetDataFromFile does not.
    StaticContent GetStaticContent(std::string_view path) const override;
    StoredContent GetStoredContent(std::string_view accessToken, std::string_view objectId,
                                   std::string_view range) const override;
    // The new object's id comes back through objectId, because the return value is taken by
    // success or failure. StoreContent differs in that its caller already has an id and passes it
    // in.
    bool CreateStoredContent(std::string_view accessToken, std::string_view body,
                             std::string_view contentType, std::string& objectId,
                             std::string& error) override;
    bool StoreContent(std::string_view accessToken, std::string_view objectId,
                      std::string_view body, std::string_view contentType,
                      std::string& error) override;
    // First step of an upload in pieces. It takes no upload id while Append, Complete and Cancel
    // all require one, so the id has to come from the StorageUpload returned here. The total size
    // is stated now, before the first chunk.
    StorageUpload StartStoredContentUpload(std::string_view accessToken,
                                           std::string_view contentType, std::string_view fileName,
                                           unsigned long totalSize,
                                           std::string_view scope) override;
    // The caller states the offset of each chunk. With chunks of 1000 bytes sent in order, the
    // offsets run 0, 1000, 2000.
    StorageUpload AppendStoredContentUpload(std::string_view accessToken, std::string_view uploadId,
                                            unsigned long offset, std::string_view chunk) override;
    StorageUpload CompleteStoredContentUpload(std::string_view accessToken,
                                              std::string_view uploadId) override;
    StorageUpload CancelStoredContentUpload(std::string_view accessToken,
                                            std::string_view uploadId) override;
    bool MayStoreContent(std::string_view accessToken) const override;
    // Joins the install path, "bin/" and the name with nothing in between: "a.zip" gives the
    // install path followed by "bin/a.zip". The install path must therefore end in its own
    // separator. GetDocFile does the same with "doc/".
    std::string GetBinFile(std::string_view fileName) const override;
    std::string GetDocFile(std::string_view fileName) const override;
    // Built anew on each call from the connect host, the port setting and whether PKI is active;
    // this class keeps no copy of the page.
    std::string GetPkiPage() const override;
    std::string GetPkiRootCA() const override;
    // The return value is a long, so the detailed result travels through outcome, where EditGroup
    // can return its EditResult directly. Members is a pointer, which makes null a different input
    // from an empty list; both reach the Directory as they are.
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
    // Takes the permissions as one grants value and adds a profile, where CreateUser takes three
    // separate booleans. A new permission would need a new parameter there but not here.
    long CreateUserWithProfile(const std::vector<Proto::Group>& groups,
                               std::string_view displayName, std::string_view login,
                               std::string_view password, int number, unsigned long timeLimit,
                               uint32_t grants, const UserProfile& profile) override;
    // Each of the eight profile texts, avatar to digitalFootprint, has a matching has flag further
    // on, in the same order. The flag travels separately because an empty text alone cannot tell
    // "not supplied" from "supplied as empty".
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
    // The time is an int64_t while the id is a long, which has only 32 bits on some platforms;
    // keep the wider type for the time.
    void EndUserSessions(long userId, int64_t changedAt) override;
    // Acts for a user id without needing a Session and returns a report. DeliveryMessages takes
    // the same command type from a connected client and returns nothing.
    DeliveryReport DeliverMessagesAs(long userId,
                                     const Proto::DELIVERY_MESSAGES::Command& cmd) override;
    void RefreshContactLists() override;
    void LoadUsersList(std::string_view text) override;
    void ChangeUserSetting(std::string_view key, std::string_view value) override;
    long SaveConference(long conferenceId, std::string_view name, std::string_view tag,
                        std::string_view description, long founderId, int type, int grants,
                        std::string_view avatar, std::string& refusal) override;
    // Same parameters and result as SaveConference; the two differ only in one extra argument
    // passed on to the conference area.
    long SavePartnerConference(long conferenceId, std::string_view name, std::string_view tag,
                               std::string_view description, long founderId, int type, int grants,
                               std::string_view avatar, std::string& refusal) override;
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
    // The first parameter is ignored, but callers still have to fill it, since the rest are
    // matched by position.
    std::string EditScheduleConf(std::string_view unused, std::string_view conferenceId,
                                 std::string_view entryId, std::string_view start,
                                 std::string_view monday, std::string_view tuesday,
                                 std::string_view wednesday, std::string_view thursday,
                                 std::string_view friday, std::string_view saturday,
                                 std::string_view sunday, std::string_view length,
                                 std::string_view action) override;
    // True whatever the settings say, so a caller's branch for false is not taken with this class.
    bool GetSecureEnabled() const override;
    bool GetAllowRegisterOnClient() const override;
    // Not const, unlike the two queries above: it calls TakeRestartRequest on the parts. Treat a
    // call as one that may change state, and do not add extra ones, for example for logging.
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
    // Goes to ServiceJobs, whereas CancelCanJob, GetCanStats and the link operations go to Can.
    // Changes to submitting and to cancelling a job therefore belong in different parts.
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
    // Takes the same token, method, version and path as HandleAPI but no body, so it can be asked
    // before a body has been received. Both go to the same API object, which keeps the two answers
    // in one place.
    APIBodyRule APITakesBody(std::string_view accessToken, int method, int version,
                             std::string_view path) const override;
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
    // The texts are taken by value, so the call owns its copies and the caller's strings may go as
    // soon as it returns. That differs from the string_view parameters elsewhere in this class.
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
    // The constructor does not call this, so an object can exist that is built but not started.
    // The result is the one CoreParts::Start gives, passed on unchanged.
    bool Run() override;

    // Whether logons hold clients to exactly the oldest supported version (DowngradeClients, read
    // at construction). Any thread.
    bool GetDowngradeClients() const;
    std::string GetServerAddress() const;  // the bind address media addresses carry; any thread

private:
    // What test support reaches inside a running core (tests/support/ProcessorPeer.h).
    friend class ProcessorPeer;

    // Sole owner of the parts, set once in the constructor and not replaced in the code here. A
    // const method can still call non-const operations through it, because constness of a
    // unique_ptr does not extend to what it points at; const on a Processor method is thus no
    // promise that an area stays unchanged.
    std::unique_ptr<CoreParts> parts_;
};

}  // namespace Processor
