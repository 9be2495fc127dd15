#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processor/StaticContent.h"
#include "processor/StorageUpload.h"
#include "processor/StoredContent.h"
#include "security/InterfaceType.h"

class IWSSession;

namespace Proto {
struct Group;
struct Member;
namespace USER_UPDATE_REQUEST { struct Command; }
namespace SSO_NEGOTIATE_REQUEST { struct Command; }
namespace CONNECT_REQUEST { struct Command; }
namespace SET_MAX_BITRATE { struct Command; }
namespace SEARCH_CONTACT { struct Command; }
namespace CONNECT_TO_CONFERENCE_REQUEST { struct Command; }
namespace DEVICE_PARAMS { struct Command; }
namespace DEVICE_CONNECT { struct Command; }
namespace DEVICE_DISCONNECT { struct Command; }
namespace RENDERER_CONNECT { struct Command; }
namespace RENDERER_DISCONNECT { struct Command; }
namespace RESOLUTION_CHANGE { struct Command; }
namespace MICROPHONE_ACTIVE { struct Command; }
namespace CALL_REQUEST { struct Command; }
namespace CALL_RESPONSE { struct Command; }
namespace CONTACTS_UPDATE { struct Command; }
namespace GROUP_UPDATE_REQUEST { struct Command; }
namespace CONFERENCE_UPDATE_REQUEST { struct Command; }
namespace CREATE_TEMP_CONFERENCE { struct Command; }
namespace SEND_CONNECT_TO_CONFERENCE { struct Command; }
namespace WANT_SPEAK { struct Command; }
namespace SCHEDULE_CONNECT { struct Command; }
namespace DELIVERY_MESSAGES { struct Command; }
namespace LOAD_MESSAGES { struct Command; }
namespace LOAD_BLOBS { struct Command; }
namespace WEBRTC_OFFER { struct Command; }
namespace WEBRTC_ICE_CANDIDATE { struct Command; }
namespace PUSH_SUBSCRIPTION_UPDATE { struct Command; }
namespace MEMBER_ACTION { struct Command; }
}  // namespace Proto

namespace Processor {

// Profile texts of a user account. An absent one is left as stored; a given one is written
// even when empty.
struct UserProfile {
    std::optional<std::string> avatar;
    std::optional<std::string> position;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> bio;
    std::optional<std::string> birth_date;
    std::optional<std::string> gender;
    std::optional<std::string> digital_footprint;
};

// How the administration API reads the body of a request, told from its head alone.
struct APIBodyRule {
    // The most an API route whose body is small (credentials, a token, a short form) reads.
    static constexpr std::uint64_t kSmallBody = 65536;

    bool taken = false;        // false: HandleAPI refuses the request whatever its body
    bool beforeToken = false;  // read before any token is checked: anyone may send it
    std::uint64_t most = 0;    // the largest body the route reads; 0: the front end's own limit
};

// How a batch of chat messages fared: delivered, or dropped whole by a failed check (a message
// naming another author or sender; a message over the size limit; any other check). Refused
// also when the history refused a message of the batch (an edit, re-send or receipt that is
// not the sender's to make), and NotStored when a write of the history failed; the messages
// of the batch that were stored stay stored and delivered.
enum class DeliveryResult { Delivered, ForeignSender, Refused, TooLarge, NotStored };

// A batch's result, and for a batch that passed every check and reached the history, what
// became of each of its messages: how many were stored (and delivered), and the guids of those
// that were not, in the batch's order: refused by the history, or lost to a failed write. A
// check that drops the batch leaves all three empty.
struct DeliveryReport {
    DeliveryResult result = DeliveryResult::Delivered;
    size_t stored = 0;
    std::vector<std::string> refused{};
    std::vector<std::string> notStored{};
};

// How an edit of a stored record fared: stored, no such record, refused by a rule of the
// core (a group moved below itself, the last owner's rights), a parent group that is not a
// live group, a group owner or member that is not a live user, or a failed write (nothing
// changed).
enum class EditResult { Stored, NotFound, Refused, NoParent, NoOwner, NoMember, Failed };

// One entry of a conference's weekly schedule, as the administration API saves it.
struct ConferenceScheduleEntry {
    int64_t time = 0;
    int32_t week_days = 0;
    int64_t duration = 0;
};

// The one interface through which the front end, the service loop, the administration API,
// the partner integration and the work timer reach the server core.
//
// Contract for every operation: callable concurrently from any thread (the I/O threads, the
// work timer, API and integration threads) and from inside other operations; the interface
// takes no lock. Text views are valid only during the call; an operation that keeps text
// copies it. Sessions may be kept (registries do) and written to from any thread. Command
// records are only read. `int* status` receives the HTTP status of a REST reply.
// No operation reports success it did not achieve.
class IProcessor {
public:
    using Session = std::shared_ptr<IWSSession>;

    // --- Files, downloads and stored content (HTTP router).
    virtual std::string GetDataFromFile(const std::string& path) = 0;
    virtual StaticContent GetStaticContent(std::string_view path) const = 0;
    virtual StoredContent GetStoredContent(std::string_view accessToken, std::string_view objectId,
                                           std::string_view range) const = 0;
    virtual bool CreateStoredContent(std::string_view accessToken, std::string_view body,
                                     std::string_view contentType, std::string& objectId,
                                     std::string& error) = 0;
    virtual bool StoreContent(std::string_view accessToken, std::string_view objectId,
                              std::string_view body, std::string_view contentType,
                              std::string& error) = 0;
    virtual StorageUpload StartStoredContentUpload(std::string_view accessToken,
                                                   std::string_view contentType,
                                                   std::string_view fileName,
                                                   unsigned long totalSize,
                                                   std::string_view scope) = 0;
    virtual StorageUpload AppendStoredContentUpload(std::string_view accessToken,
                                                    std::string_view uploadId,
                                                    unsigned long offset,
                                                    std::string_view chunk) = 0;
    virtual StorageUpload CompleteStoredContentUpload(std::string_view accessToken,
                                                      std::string_view uploadId) = 0;
    // Drops an unfinished upload of the token's user with its object.
    virtual StorageUpload CancelStoredContentUpload(std::string_view accessToken,
                                                    std::string_view uploadId) = 0;
    // Whether `accessToken` names a user who may write stored content now (a valid token, the
    // store open): the front end reads the body of a write only then. Any thread.
    virtual bool MayStoreContent(std::string_view accessToken) const = 0;
    virtual std::string GetBinFile(std::string_view fileName) const = 0;
    virtual std::string GetDocFile(std::string_view fileName) const = 0;
    virtual std::string GetPkiPage() const = 0;
    virtual std::string GetPkiRootCA() const = 0;

    // --- User, group and conference administration (administration API).
    // `members`, when given, becomes the group's whole live member list in the same
    // transaction as the group row. 0 when nothing was stored; `outcome`, when given, then
    // tells why (NoParent: `parentId` names no live group; NoOwner: a positive `ownerId` names
    // no live user; NoMember: a member id names no live user; Failed: a write failed).
    virtual long CreateGroup(long parentId, std::string_view name, std::string_view tag,
                             std::string_view password, bool limited, std::string_view guid,
                             long ownerId, const std::vector<int64_t>* members,
                             EditResult* outcome) = 0;
    // -1 / empty arguments keep the stored value; `grants` 0 clears the limited mark, 1 sets
    // it. `members` as for CreateGroup. A parent that is not a live group (0, the top, aside)
    // is NoParent; a new owner that is not a live user is NoOwner, a member NoMember.
    virtual EditResult EditGroup(long groupId, long parentId, std::string_view name,
                                 std::string_view tag, long ownerId, std::string_view password,
                                 int grants, std::string_view guid,
                                 const std::vector<int64_t>* members) = 0;
    virtual void DeleteGroup(long groupId) = 0;
    virtual std::string GetGroupTag(long groupId) = 0;
    virtual bool IsGroupTagDuplicated(std::string_view tag) = 0;
    virtual long CreateUser(const std::vector<Proto::Group>& groups, std::string_view displayName,
                            std::string_view login, std::string_view password, int number,
                            unsigned long timeLimit, bool mayCreateConferences,
                            bool udpDenied, bool consolidatorTransport,
                            std::string_view guid) = 0;
    // A new user with the whole grant word (owner rights included: the caller has checked who
    // may give them) and his profile, stored in one transaction. 0 when nothing was stored.
    virtual long CreateUserWithProfile(const std::vector<Proto::Group>& groups,
                                       std::string_view displayName, std::string_view login,
                                       std::string_view password, int number,
                                       unsigned long timeLimit, uint32_t grants,
                                       const UserProfile& profile) = 0;
    // Arguments that keep the stored value: empty texts, -1 numbers, a profile text whose
    // has-flag is false, negative grants; groups are replaced when given or replaceGroups.
    virtual EditResult EditUser(
        long userId, const std::vector<Proto::Group>& groups, std::string_view name,
        std::string_view login, std::string_view password, int number, long timeLimit,
        int allowCreateConference, int useOnlyTcp, int useConsolidator, std::string_view guid,
        std::string_view avatar, std::string_view position, std::string_view phone,
        std::string_view email, std::string_view bio, std::string_view birthDate,
        std::string_view gender, std::string_view digitalFootprint, bool hasAvatar,
        bool hasPosition, bool hasPhone, bool hasEmail, bool hasBio, bool hasBirthDate,
        bool hasGender, bool hasDigitalFootprint, long grants, bool replaceGroups) = 0;
    virtual void DeleteUser(long userId) = 0;
    // After a new password was stored with the end of the user's tokens issued up to
    // `changedAt` (in the same transaction): that end counts in this process too, and every
    // session of the user ends at once, a stale one too.
    virtual void EndUserSessions(long userId, int64_t changedAt) = 0;
    // A batch posted on behalf of the user (no session of his): every check, stored-content
    // link and clean-up, delivery and push of the user's own "delivery_messages". Refused for
    // an unknown user.
    virtual DeliveryReport DeliverMessagesAs(long userId,
                                             const Proto::DELIVERY_MESSAGES::Command& cmd) = 0;
    virtual void RefreshContactLists() = 0;
    virtual void LoadUsersList(std::string_view text) = 0;
    virtual void ChangeUserSetting(std::string_view key, std::string_view value) = 0;
    // 0 creates a conference; returns its id, or 0 with the reason in `refusal`.
    virtual long SaveConference(long conferenceId, std::string_view name, std::string_view tag,
                                std::string_view description, long founderId, int type,
                                int grants, std::string_view avatar, std::string& refusal) = 0;
    // The same for a partner's room: not counted toward the founder's bound on stored
    // conferences, since a partner's service account founds every room it ever made.
    virtual long SavePartnerConference(long conferenceId, std::string_view name, std::string_view tag,
                                std::string_view description, long founderId, int type,
                                int grants, std::string_view avatar, std::string& refusal) = 0;
    // The same, the conference's schedule replaced by `schedule` in the same transaction.
    virtual long SaveConferenceWithSchedule(long conferenceId, std::string_view name,
                                            std::string_view tag, std::string_view description,
                                            long founderId, int type, int grants,
                                            std::string_view avatar,
                                            const std::vector<ConferenceScheduleEntry>& schedule,
                                            std::string& refusal) = 0;
    // True when the conference is deleted (or no conference has the id); false, with the
    // conference stored and running as before, when the write failed.
    virtual bool DeleteConf(std::string_view conferenceId) = 0;
    virtual void ShutdownConf(std::string_view conferenceId) = 0;
    virtual void RefreshConferenceLists() = 0;
    // Ids as decimal text; returns "ok" or "err".
    virtual std::string EditConfMembers(std::string_view conferenceId, std::string_view userId,
                                        std::string_view action) = 0;
    // False when the members could not be stored (nothing changed); `refusal` is set when the
    // list was refused (more members than one conference may hold) rather than a write failed.
    virtual bool SetConferenceMembers(long conferenceId, const std::vector<Proto::Member>& members,
                                      std::string& refusal) = 0;
    // Days are selected by a non-empty text; start and length are "H:M[:S]"; action "add" or
    // "delete". Returns "ok".
    virtual std::string EditScheduleConf(std::string_view unused, std::string_view conferenceId,
                                         std::string_view entryId, std::string_view start,
                                         std::string_view monday, std::string_view tuesday,
                                         std::string_view wednesday, std::string_view thursday,
                                         std::string_view friday, std::string_view saturday,
                                         std::string_view sunday, std::string_view length,
                                         std::string_view action) = 0;

    // --- Settings queries.
    virtual bool GetSecureEnabled() const = 0;
    virtual bool GetAllowRegisterOnClient() const = 0;
    // Reads and clears the restart request; safe from any thread.
    virtual bool GetNeedRestart() = 0;

    // --- Client commands, one per recognised command (the WebSocket sessions).
    virtual void UserUpdate(Session session, const Proto::USER_UPDATE_REQUEST::Command& cmd) = 0;
    virtual void SSONegotiate(Session session, const Proto::SSO_NEGOTIATE_REQUEST::Command& cmd) = 0;
    virtual void Logon(Session session, const Proto::CONNECT_REQUEST::Command& cmd) = 0;
    // `hard` is false when the connection's read ends or a write to it fails; may come twice
    // for one session and must then be harmless.
    virtual void Logout(Session session, bool hard) = 0;
    virtual void SetMaxBitrate(Session session, const Proto::SET_MAX_BITRATE::Command& cmd) = 0;
    virtual void GroupList(Session session) = 0;
    virtual void SearchContact(Session session, const Proto::SEARCH_CONTACT::Command& cmd) = 0;
    virtual void ConferencesList(Session session) = 0;
    virtual void ConnectToConference(Session session, const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd) = 0;
    virtual void DisconnectFromConference(Session session) = 0;
    virtual void GetNewDeviceParams(Session session, const Proto::DEVICE_PARAMS::Command& cmd) = 0;
    virtual void AddCaptureDevice(Session session, const Proto::DEVICE_CONNECT::Command& cmd) = 0;
    virtual void DeleteCaptureDevice(Session session, const Proto::DEVICE_DISCONNECT::Command& cmd) = 0;
    virtual void AddReceiverToTranslation(Session session, const Proto::RENDERER_CONNECT::Command& cmd) = 0;
    virtual void DeleteReceiverFromTranslation(Session session, const Proto::RENDERER_DISCONNECT::Command& cmd) = 0;
    virtual void ChangeResolution(Session session, const Proto::RESOLUTION_CHANGE::Command& cmd) = 0;
    virtual void MicrophoneActive(Session session, const Proto::MICROPHONE_ACTIVE::Command& cmd) = 0;
    virtual void CallRequest(Session session, const Proto::CALL_REQUEST::Command& cmd) = 0;
    virtual void CallResponse(Session session, const Proto::CALL_RESPONSE::Command& cmd) = 0;
    virtual void UpdateContacts(Session session, const Proto::CONTACTS_UPDATE::Command& cmd) = 0;
    virtual void UpdateGroup(Session session, const Proto::GROUP_UPDATE_REQUEST::Command& cmd) = 0;
    virtual void UpdateConference(Session session, const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd) = 0;
    virtual void CreateTempConference(Session session, const Proto::CREATE_TEMP_CONFERENCE::Command& cmd) = 0;
    virtual void SendConnectToConference(Session session, const Proto::SEND_CONNECT_TO_CONFERENCE::Command& cmd) = 0;
    virtual void TurnSpeaker(Session session) = 0;
    virtual void WantSpeak(Session session, const Proto::WANT_SPEAK::Command& cmd) = 0;
    virtual void DeclineConferenceInvite(Session session, const Proto::SCHEDULE_CONNECT::Command& cmd) = 0;
    virtual void DeliveryMessages(Session session, const Proto::DELIVERY_MESSAGES::Command& cmd) = 0;
    virtual void LoadMessages(Session session, const Proto::LOAD_MESSAGES::Command& cmd) = 0;
    virtual void LoadBlobs(Session session, const Proto::LOAD_BLOBS::Command& cmd) = 0;
    virtual void RequestMediaAddresses(Session session) = 0;
    virtual void WebRTCOffer(Session session, const Proto::WEBRTC_OFFER::Command& cmd) = 0;
    virtual void WebRTCIceCandidate(Session session, const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd) = 0;
    virtual void WebRTCRoutes(Session session) = 0;
    virtual void PushSubscriptionUpdate(Session session, const Proto::PUSH_SUBSCRIPTION_UPDATE::Command& cmd) = 0;
    virtual void MemberAction(Session session, const Proto::MEMBER_ACTION::Command& cmd) = 0;

    // --- Worker-node link and diagnostic commands.
    virtual void CanOpen(Session session, std::string_view bearerToken) = 0;
    virtual void CanMessage(Session session, std::string_view frame) = 0;
    virtual void CanClose(Session session) = 0;
    virtual bool HandleClientDiagnosticCommand(Session session, std::string_view frame) = 0;
    virtual std::string GetCanStats() = 0;
    virtual std::string SubmitCanJob(std::string_view body, int* status) = 0;
    virtual std::string CancelCanJob(std::string_view body, int* status) = 0;

    // --- Binary frames.
    virtual void WSBinary(Session session, std::string_view frame) = 0;

    // --- Misbehaving peers.
    // Counts a run of malformed frames from the session's address as one failed logon of the
    // client entry point. True when the address is banned now (the caller then closes the
    // session). Any thread.
    virtual bool ReportMalformedInput(Session session) = 0;

    // --- Address bans of the entry points that check secrets. `entry` names the entry point:
    // ClientApplication (client logons), AdminPanel (the HTTP API and stored objects), API (the
    // partner API), Mesh (worker nodes on "/can"). Any thread.
    // Whether the address is banned at the entry point: its requests there are refused before
    // any secret is checked, even the right one.
    virtual bool IsAddressBanned(std::string_view address, Security::InterfaceType entry) const = 0;
    // Counts one secret that the address presented at the entry point and that was checked and
    // refused toward the address's ban there (five within five minutes ban it). Never called
    // for a check the server could not make, such as one its own database could not serve.
    virtual void CountFailedSecret(std::string_view address, Security::InterfaceType entry) = 0;
    // Whether this server issued `token`, still valid or not: an access token under its
    // signature (expired or revoked ones included) or a session's own token (the session may
    // have ended, in an earlier run of the core too). Any other token presented is a guess.
    virtual bool IsIssuedAccessToken(std::string_view token) const = 0;

    // --- Administration API entry: `path` is what follows the first "api/", with the query;
    // `version` is 0 when the path names no supported version; `clientAddress` is the peer's
    // address, whose refused secrets count toward its ban.
    virtual std::string HandleAPI(std::string_view accessToken, int method, int version,
                                  std::string_view path, std::string_view body, int* status,
                                  std::string_view clientAddress) = 0;
    // Whether and how the body of this request is read. Not taken when HandleAPI would refuse
    // the request with these arguments whatever its body (an unsupported version, no route for
    // it, a route that needs an administrator's token or a partner's without one): the front end
    // then answers without reading the body. A route that reads its body before it checks any
    // token (a logon's credentials, a refresh token, a registration) says so, with the most it
    // reads: such bodies are held to the share of bodies that anyone may send. Counts and logs
    // nothing. Any thread.
    virtual APIBodyRule APITakesBody(std::string_view accessToken, int method, int version,
                                     std::string_view path) const = 0;

    // --- Tokens.
    virtual bool GetAccessTokenIdentity(std::string_view token, long& clientId,
                                        unsigned int& grants, std::string_view scope) const = 0;
    virtual std::string RefreshAccessToken(std::string_view refreshToken, int* status) = 0;
    virtual std::string LogoutAccessToken(std::string_view accessToken, std::string_view body,
                                          int* status) = 0;
    virtual bool IssueServiceAccessToken(std::string_view account, std::string& token,
                                         std::string& error) const = 0;
    virtual bool IssueServiceAccessTokenForClient(long clientId, std::string_view account,
                                                  const std::vector<std::string>& scopes,
                                                  std::string& token,
                                                  std::string& error) const = 0;
    virtual void RedirectUser(std::string_view login, std::string_view address) = 0;

    // --- Server information and settings.
    virtual std::string GetServerInfo(bool full) = 0;
    virtual std::string GetAdminServerSettings() = 0;
    // False with the reason in error when the document is refused, with error empty when the
    // server could not store it.
    virtual bool SaveAdminServerSettings(std::string_view settings, std::string& error) = 0;

    // --- Mail.
    virtual bool IsMailEnabled() const = 0;
    virtual bool QueueEmail(std::string to, std::string subject, std::string plainBody,
                            std::string htmlBody, std::string& error) = 0;
    virtual bool SendTestEmail(std::string to, std::string& error) = 0;

    // --- Statistics and lists for the administration API.
    virtual std::string GetMediaStats() = 0;
    virtual std::string GetStorageStats() = 0;
    virtual std::string GetRecordingsArchive() = 0;
    virtual std::string GetConferenceStatistics() = 0;
    virtual bool SubmitConferenceReview(long userId, std::string_view conferenceTag, int rating,
                                        std::string_view comment, std::string& error) = 0;
    virtual std::vector<std::string> GetActiveConferenceTags() = 0;
    virtual std::string GetActiveConferencesJson() = 0;
    // Appends the live subtree of startGroupId without private groups; `unused` has no effect.
    virtual void GetAPIGroups(long startGroupId, int unused,
                              std::vector<Proto::Group>& groups) const = 0;

    // --- Update check, start and destruction.
    virtual void CheckUpdates() = 0;
    // False when the core did not start; called once, before the front end dispatches.
    virtual bool Run() = 0;
    // Runs the full shutdown; called after the front end has stopped.
    virtual ~IProcessor() = default;
};

}  // namespace Processor
