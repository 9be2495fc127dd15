/*
 * Lets a test drive a front end without a running core: the test fills the public answer fields,
 * the front end calls in through Processor::IProcessor, and the test then reads what was recorded.
 * Content operations go through Record as text in calls, HandleAPI adds a structured entry to
 * api_calls, and operations that take a session go through Op into session_calls_. The first two
 * lists share calls_mutex_ and the third has session_mutex_, so nothing records the order between
 * lists. The answer fields are read without a lock: set them before front-end threads start
 * calling, or while none is inside the fake.
 */
#pragma once

// A core for front-end tests: every operation answers an empty result, except the file, stored
// content and API operations, which answer what the test sets and record how they were called.
// Its list of operations follows processor/root/Processor.h.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "processor/IProcessor.h"
#include "processor/IWSSession.h"

namespace mvtest {

// When the interface gains a pure virtual operation, it needs an override here too, or the class
// turns abstract and tests can no longer create it. Route the new one through Op if it takes a
// session, or through Record if tests need its arguments as text.
class FakeProcessor : public Processor::IProcessor {
public:
    // What the test sets.
    std::map<std::string, Processor::StaticContent, std::less<>> static_files;
    // Looked up by exact name; std::less<> lets find() take the caller's string_view without
    // building a std::string. A name that is not in the map answers an empty string, which looks
    // the same as a file stored empty.
    std::map<std::string, std::string, std::less<>> bin_files, doc_files;
    // The page has a body from the start while the root certificate is empty until a test sets it.
    // Reading either leaves no entry in calls.
    std::string pki_page = "<html>pki</html>", root_ca;
    // Given with api_status to each HandleAPI call alike, whatever the method or path. A test that
    // needs two different answers changes them between the calls.
    std::string api_reply = "{}";
    int api_status = 200;
    Processor::StoredContent stored;
    Processor::StorageUpload upload;
    // The one verdict of both CreateStoredContent and StoreContent. It starts false, so a test
    // that expects a store to succeed must set it; left alone, they refuse with the text in
    // store_error.
    bool store_ok = false;
    // What the head-only checks answer (the front end then reads, or does not read, a body).
    Processor::APIBodyRule api_body{.taken = true};
    // Counts for a non-empty token alone: MayStoreContent refuses an empty token even while this
    // is true.
    bool may_store_content = true;
    // Handed out whatever store_ok says: a successful create also fills error with "Unauthorized",
    // and a refused one also fills id with "obj1". The returned bool is what tells the two apart.
    std::string store_error = "Unauthorized", created_id = "obj1";

    // What the front end asked.
    struct ApiCall {
        // Owned copies, because the views passed to HandleAPI need not outlive the call, while a
        // test reads the entry later.
        std::string token;
        int method = 0;
        int version = 0;
        std::string path, body;
    };
    // Filled by HandleAPI, which adds nothing to calls, so a test that looks for an API request
    // must look here.
    mutable std::vector<ApiCall> api_calls;
    // Mutable because const operations such as GetStaticContent and GetStoredContent record their
    // calls too.
    mutable std::vector<std::string> calls;  // "Operation(arg|arg...)"
    // The front end calls in from every I/O thread at once: recording is serialised (read the
    // lists once the calls have ended).
    void Record(std::string call) const {
        // The text is already built when it gets here, so the lock covers just the append. The
        // mutex is not recursive: code that already holds it, such as the recording block of
        // HandleAPI, must not call Record.
        std::lock_guard lock(calls_mutex_);
        calls.push_back(std::move(call));
    }
    // Guards both calls and api_calls.
    mutable std::mutex calls_mutex_;

    // Operations called with a session (WebSocket sessions call them from their I/O threads).
    struct SessionCall {
        // Holds the same text that throw_in is compared with. The flag of Logout is folded into
        // the name, as an entry has no field for further arguments.
        std::string op;  // "Logon", "Logout(true)", ...
        // Shares ownership: a recorded session stays alive at least until ClearSessionCalls or the
        // end of the fake, even when its connection has let go of it. Keep this in mind in tests
        // that check when a session is destroyed.
        std::shared_ptr<IWSSession> session;
        // Stays empty for operations that take a typed Proto command; the fields of that command
        // are not kept.
        std::string text;  // the frame or token, where the operation takes one
    };
    // When false, Op skips the lock, the copy of the text and the growing list, so long runs
    // neither contend nor pile up memory here. throw_in still works.
    bool record_session_calls = true;  // off for load measurements
    // Compared with the whole operation text: "Logout(true)" throws for a hard logout, while plain
    // "Logout" matches nothing. Empty turns throwing off.
    std::string throw_in;  // the operation that throws std::runtime_error("core failure")
    // What ReportMalformedInput answers: whether the address is banned now.
    bool ban_on_malformed = false;
    // Runs inside HandleClientDiagnosticCommand, on the calling session's I/O strand.
    std::function<void(const Session&, std::string_view)> on_diagnostic;
    // Returns a copy made under the lock, so a test may call it while I/O threads are still
    // recording, unlike the public lists. The copy holds its own references to the sessions.
    std::vector<SessionCall> SessionCalls() {
        std::lock_guard lock(session_mutex_);
        return session_calls_;
    }
    // The operation names in the order they were recorded, for example "Logon" then
    // "Logout(true)". The loop runs over a copy, so the lock is not held while out is built.
    std::vector<std::string> SessionOps() {
        std::vector<std::string> out;
        for (auto& c : SessionCalls()) out.push_back(c.op);
        return out;
    }
    // Lets a test check one phase on its own, and drops the references to sessions that the list
    // was holding.
    void ClearSessionCalls() {
        std::lock_guard lock(session_mutex_);
        session_calls_.clear();
    }

    // Records before the lookup, so a request for a missing path shows up in calls as well.
    Processor::StaticContent GetStaticContent(std::string_view path) const override {
        Record("GetStaticContent(" + std::string(path) + ")");
        if (auto it = static_files.find(path); it != static_files.end()) return it->second;
        // A miss is recognised by the body "404"; the other fields keep the defaults of
        // StaticContent.
        Processor::StaticContent missing;
        missing.body = "404";
        return missing;
    }
    std::string GetBinFile(std::string_view name) const override {
        Record("GetBinFile(" + std::string(name) + ")");
        auto it = bin_files.find(name);
        return it == bin_files.end() ? std::string() : it->second;
    }
    std::string GetDocFile(std::string_view name) const override {
        Record("GetDocFile(" + std::string(name) + ")");
        auto it = doc_files.find(name);
        return it == doc_files.end() ? std::string() : it->second;
    }
    std::string GetPkiPage() const override { return pki_page; }
    std::string GetPkiRootCA() const override { return root_ca; }
    // Records the arguments, then answers with the preset status and reply. status is written on
    // each call, so the caller must pass a valid pointer. The unnamed last argument is neither
    // recorded nor used.
    std::string HandleAPI(std::string_view token, int method, int version, std::string_view path,
                          std::string_view body, int* status, std::string_view) override {
        {
            std::lock_guard lock(calls_mutex_);
            api_calls.push_back(
                {std::string(token), method, version, std::string(path), std::string(body)});
        }
        *status = api_status;
        return api_reply;
    }
    // Leaves no trace in either call list, so tests can compare the lists without allowing for
    // these checks.
    Processor::APIBodyRule APITakesBody(std::string_view, int, int,
                                        std::string_view) const override {
        return api_body;
    }
    bool MayStoreContent(std::string_view token) const override {
        return !token.empty() && may_store_content;
    }
    // The range is recorded but not applied: stored comes back exactly as the test set it, so a
    // partial answer has to be prepared there. Token "t", id "obj1" and an empty range record
    // "GetStoredContent(t|obj1|)".
    Processor::StoredContent GetStoredContent(std::string_view token, std::string_view id,
                                              std::string_view range) const override {
        Record("GetStoredContent(" + Join({token, id, range}) + ")");
        return stored;
    }
    // The whole body becomes part of the recorded text: token "t", body "abc" and type
    // "text/plain" give "CreateStoredContent(t|abc|text/plain)".
    bool CreateStoredContent(std::string_view token, std::string_view body, std::string_view type,
                             std::string& id, std::string& error) override {
        Record("CreateStoredContent(" + Join({token, body, type}) + ")");
        id = created_id;
        error = store_error;
        return store_ok;
    }
    // The recorded order is token, id, body, type, as in the parameter list. The id is not
    // compared with created_id, so an unknown id gets the same answer as a known one.
    bool StoreContent(std::string_view token, std::string_view id, std::string_view body,
                      std::string_view type, std::string& error) override {
        Record("StoreContent(" + Join({token, id, body, type}) + ")");
        error = store_error;
        return store_ok;
    }
    // The four upload steps answer with the same upload value and keep no state between them:
    // offsets are not checked against the size, and an append without a start gets the same
    // answer. To play a sequence, the test changes upload between steps.
    Processor::StorageUpload StartStoredContentUpload(std::string_view token, std::string_view type,
                                                      std::string_view name, unsigned long size,
                                                      std::string_view scope) override {
        // The temporary from std::to_string lives until the end of this full expression, so the
        // view of it is still valid while Join reads it. Storing the list of views first would
        // leave that view dangling.
        Record("StartStoredContentUpload(" +
                        Join({token, type, name, std::to_string(size), scope}) + ")");
        return upload;
    }
    Processor::StorageUpload AppendStoredContentUpload(std::string_view token, std::string_view id,
                                                       unsigned long offset,
                                                       std::string_view chunk) override {
        Record("AppendStoredContentUpload(" +
                        Join({token, id, std::to_string(offset), chunk}) + ")");
        return upload;
    }
    Processor::StorageUpload CompleteStoredContentUpload(std::string_view token,
                                                         std::string_view id) override {
        Record("CompleteStoredContentUpload(" + Join({token, id}) + ")");
        return upload;
    }
    Processor::StorageUpload CancelStoredContentUpload(std::string_view token,
                                                       std::string_view id) override {
        Record("CancelStoredContentUpload(" + Join({token, id}) + ")");
        return upload;
    }

    // The common path of the operations that take a session. The text is copied, since the
    // caller's frame may be gone by the time a test reads the entry.
    void Op(const std::string& op, const Session& session, std::string_view text = {}) {
        if (record_session_calls) {
            std::lock_guard lock(session_mutex_);
            session_calls_.push_back({op, session, std::string(text)});
        }
        // Comes after the recording, so a call that throws still appears in SessionCalls, and
        // after the lock is released. The exception leaves through the operation into the front
        // end.
        if (!throw_in.empty() && op == throw_in) throw std::runtime_error("core failure");
    }

    // Joins with "|" and keeps empty parts: {"t", "", "x"} gives "t||x", so positions stay fixed.
    // A "|" inside a part is not escaped.
    static std::string Join(std::initializer_list<std::string_view> parts) {
        std::string out;
        bool first = true;
        for (std::string_view p : parts) {
            // Tests a flag rather than whether out is empty; otherwise an empty first part would
            // lose its separator, and {"", "x"} would give "x" instead of "|x".
            if (!first) out += '|';
            first = false;
            out.append(p);
        }
        return out;
    }

    // Everything else answers empty.
    std::string GetDataFromFile(const std::string& path) override { return {}; }
    // Answers id 0 and does not write outcome, so the caller finds there whatever it put in before
    // the call.
    long CreateGroup(long parentId, std::string_view name, std::string_view tag,
                     std::string_view password, bool limited, std::string_view guid, long ownerId,
                     const std::vector<int64_t>* members,
                     Processor::EditResult* outcome) override {
        return {};
    }
    Processor::EditResult EditGroup(long groupId, long parentId, std::string_view name,
                                    std::string_view tag, long ownerId, std::string_view password,
                                    int grants, std::string_view guid,
                                    const std::vector<int64_t>* members) override {
        return {};
    }
    void DeleteGroup(long groupId) override {}
    std::string GetGroupTag(long groupId) override { return {}; }
    bool IsGroupTagDuplicated(std::string_view tag) override { return {}; }
    long CreateUser(const std::vector<Proto::Group>& groups, std::string_view displayName,
                    std::string_view login, std::string_view password, int number,
                    unsigned long timeLimit, bool mayCreateConferences, bool udpDenied,
                    bool consolidatorTransport, std::string_view guid) override {
        return {};
    }
    long CreateUserWithProfile(const std::vector<Proto::Group>& groups,
                               std::string_view displayName, std::string_view login,
                               std::string_view password, int number, unsigned long timeLimit,
                               uint32_t grants, const Processor::UserProfile& profile) override {
        return {};
    }
    Processor::EditResult EditUser(
        long userId, const std::vector<Proto::Group>& groups, std::string_view name,
        std::string_view login, std::string_view password, int number, long timeLimit,
        int allowCreateConference, int useOnlyTcp, int useConsolidator, std::string_view guid,
        std::string_view avatar, std::string_view position, std::string_view phone,
        std::string_view email, std::string_view bio, std::string_view birthDate,
        std::string_view gender, std::string_view digitalFootprint, bool hasAvatar,
        bool hasPosition, bool hasPhone, bool hasEmail, bool hasBio, bool hasBirthDate,
        bool hasGender, bool hasDigitalFootprint, long grants, bool replaceGroups) override {
        return {};
    }
    void DeleteUser(long userId) override {}
    void EndUserSessions(long userId, int64_t changedAt) override {}
    Processor::DeliveryReport DeliverMessagesAs(
        long userId, const Proto::DELIVERY_MESSAGES::Command& cmd) override {
        // Names the result explicitly, so a delivery reads as refused; the remaining fields of the
        // report keep their defaults.
        return {Processor::DeliveryResult::Refused};
    }
    void RefreshContactLists() override {}
    void LoadUsersList(std::string_view text) override {}
    void ChangeUserSetting(std::string_view key, std::string_view value) override {}
    // Answers 0 with refusal untouched, so the caller sees a failed save without a reason. The two
    // other save operations do the same.
    long SaveConference(long conferenceId, std::string_view name, std::string_view tag,
                        std::string_view description, long founderId, int type, int grants,
                        std::string_view avatar, std::string& refusal) override {
        return {};
    }
    long SavePartnerConference(long conferenceId, std::string_view name, std::string_view tag,
                               std::string_view description, long founderId, int type,
                               int grants, std::string_view avatar,
                               std::string& refusal) override {
        return {};
    }
    long SaveConferenceWithSchedule(long conferenceId, std::string_view name, std::string_view tag,
                                    std::string_view description, long founderId, int type,
                                    int grants, std::string_view avatar,
                                    const std::vector<Processor::ConferenceScheduleEntry>& schedule,
                                    std::string& refusal) override {
        return {};
    }
    // Unlike its neighbours this reports success, whichever conference is named.
    bool DeleteConf(std::string_view conferenceId) override { return true; }
    void ShutdownConf(std::string_view conferenceId) override {}
    void RefreshConferenceLists() override {}
    std::string EditConfMembers(std::string_view conferenceId, std::string_view userId,
                                std::string_view action) override {
        return {};
    }
    bool SetConferenceMembers(long conferenceId, const std::vector<Proto::Member>& members,
                              std::string& refusal) override {
        return {};
    }
    std::string EditScheduleConf(std::string_view unused, std::string_view conferenceId,
                                 std::string_view entryId, std::string_view start,
                                 std::string_view monday, std::string_view tuesday,
                                 std::string_view wednesday, std::string_view thursday,
                                 std::string_view friday, std::string_view saturday,
                                 std::string_view sunday, std::string_view length,
                                 std::string_view action) override {
        return {};
    }
    bool GetSecureEnabled() const override { return {}; }
    bool GetAllowRegisterOnClient() const override { return {}; }
    bool GetNeedRestart() override { return {}; }
    // From here on, operations with a typed command pass just their name and session to Op. A test
    // can see that the front end dispatched the command, but not what was in it.
    void UserUpdate(Session session, const Proto::USER_UPDATE_REQUEST::Command& cmd) override { Op("UserUpdate", session); }
    void SSONegotiate(Session session, const Proto::SSO_NEGOTIATE_REQUEST::Command& cmd) override { Op("SSONegotiate", session); }
    // Always a successful logon, as the core tells the session.
    void Logon(Session session, const Proto::CONNECT_REQUEST::Command& cmd) override {
        Op("Logon", session);
        // Not reached when throw_in is "Logon": the attempt is recorded, but the session is never
        // told it is logged on. A null session is recorded and then skipped.
        if (session) session->logged_on();
    }
    void Logout(Session session, bool hard) override { Op(hard ? "Logout(true)" : "Logout(false)", session); }
    void SetMaxBitrate(Session session, const Proto::SET_MAX_BITRATE::Command& cmd) override { Op("SetMaxBitrate", session); }
    void GroupList(Session session) override { Op("GroupList", session); }
    void SearchContact(Session session, const Proto::SEARCH_CONTACT::Command& cmd) override { Op("SearchContact", session); }
    void ConferencesList(Session session) override { Op("ConferencesList", session); }
    void ConnectToConference(Session session,
                             const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd) override { Op("ConnectToConference", session); }
    void DisconnectFromConference(Session session) override { Op("DisconnectFromConference", session); }
    void GetNewDeviceParams(Session session, const Proto::DEVICE_PARAMS::Command& cmd) override { Op("GetNewDeviceParams", session); }
    void AddCaptureDevice(Session session, const Proto::DEVICE_CONNECT::Command& cmd) override { Op("AddCaptureDevice", session); }
    void DeleteCaptureDevice(Session session,
                             const Proto::DEVICE_DISCONNECT::Command& cmd) override { Op("DeleteCaptureDevice", session); }
    void AddReceiverToTranslation(Session session,
                                  const Proto::RENDERER_CONNECT::Command& cmd) override { Op("AddReceiverToTranslation", session); }
    void DeleteReceiverFromTranslation(Session session,
                                       const Proto::RENDERER_DISCONNECT::Command& cmd) override { Op("DeleteReceiverFromTranslation", session); }
    void ChangeResolution(Session session, const Proto::RESOLUTION_CHANGE::Command& cmd) override { Op("ChangeResolution", session); }
    void MicrophoneActive(Session session, const Proto::MICROPHONE_ACTIVE::Command& cmd) override { Op("MicrophoneActive", session); }
    void CallRequest(Session session, const Proto::CALL_REQUEST::Command& cmd) override { Op("CallRequest", session); }
    void CallResponse(Session session, const Proto::CALL_RESPONSE::Command& cmd) override { Op("CallResponse", session); }
    void UpdateContacts(Session session, const Proto::CONTACTS_UPDATE::Command& cmd) override { Op("UpdateContacts", session); }
    void UpdateGroup(Session session, const Proto::GROUP_UPDATE_REQUEST::Command& cmd) override { Op("UpdateGroup", session); }
    void UpdateConference(Session session,
                          const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd) override { Op("UpdateConference", session); }
    void CreateTempConference(Session session,
                              const Proto::CREATE_TEMP_CONFERENCE::Command& cmd) override { Op("CreateTempConference", session); }
    void SendConnectToConference(Session session,
                                 const Proto::SEND_CONNECT_TO_CONFERENCE::Command& cmd) override { Op("SendConnectToConference", session); }
    void TurnSpeaker(Session session) override { Op("TurnSpeaker", session); }
    void WantSpeak(Session session, const Proto::WANT_SPEAK::Command& cmd) override { Op("WantSpeak", session); }
    void DeclineConferenceInvite(Session session,
                                 const Proto::SCHEDULE_CONNECT::Command& cmd) override { Op("DeclineConferenceInvite", session); }
    void DeliveryMessages(Session session, const Proto::DELIVERY_MESSAGES::Command& cmd) override { Op("DeliveryMessages", session); }
    void LoadMessages(Session session, const Proto::LOAD_MESSAGES::Command& cmd) override { Op("LoadMessages", session); }
    void LoadBlobs(Session session, const Proto::LOAD_BLOBS::Command& cmd) override { Op("LoadBlobs", session); }
    void RequestMediaAddresses(Session session) override { Op("RequestMediaAddresses", session); }
    void WebRTCOffer(Session session, const Proto::WEBRTC_OFFER::Command& cmd) override { Op("WebRTCOffer", session); }
    void WebRTCIceCandidate(Session session,
                            const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd) override { Op("WebRTCIceCandidate", session); }
    void WebRTCRoutes(Session session) override { Op("WebRTCRoutes", session); }
    void PushSubscriptionUpdate(Session session,
                                const Proto::PUSH_SUBSCRIPTION_UPDATE::Command& cmd) override { Op("PushSubscriptionUpdate", session); }
    void MemberAction(Session session, const Proto::MEMBER_ACTION::Command& cmd) override { Op("MemberAction", session); }
    // The bearer token is kept as the text of the entry, so a test can check which token the front
    // end passed on; CanMessage keeps its frame the same way.
    void CanOpen(Session session, std::string_view bearerToken) override { Op("CanOpen", session, bearerToken); }
    void CanMessage(Session session, std::string_view frame) override { Op("CanMessage", session, frame); }
    void CanClose(Session session) override { Op("CanClose", session); }
    // The answer does not carry over to IsAddressBanned, which still says false afterwards.
    bool ReportMalformedInput(Session session) override {
        Op("ReportMalformedInput", session, {});
        return ban_on_malformed;
    }
    // No address is banned, every token counts as issued, and nothing is counted.
    bool IsAddressBanned(std::string_view, Security::InterfaceType) const override {
        return false;
    }
    void CountFailedSecret(std::string_view, Security::InterfaceType) override {}
    bool IsIssuedAccessToken(std::string_view) const override { return true; }
    bool HandleClientDiagnosticCommand(Session session, std::string_view frame) override { 
        Op("HandleClientDiagnosticCommand", session, frame);
        // Runs after Op has recorded the call and released its lock, so the callback may itself
        // call SessionCalls or SessionOps and, with recording on, finds the current call there. It
        // is skipped when Op throws.
        if (on_diagnostic) on_diagnostic(session, frame);
        return {};
    }
    std::string GetCanStats() override { return {}; }
    // status is not written, here or in CancelCanJob, RefreshAccessToken and LogoutAccessToken, so
    // the value the caller set beforehand stands.
    std::string SubmitCanJob(std::string_view body, int* status) override { return {}; }
    std::string CancelCanJob(std::string_view body, int* status) override { return {}; }
    void WSBinary(Session session, std::string_view frame) override { Op("WSBinary", session, frame); }
    // Answers false and leaves clientId and grants as they were passed in, even though
    // IsIssuedAccessToken accepts the same token: a token can count as issued here and still
    // identify nobody.
    bool GetAccessTokenIdentity(std::string_view token, long& clientId, unsigned int& grants,
                                std::string_view scope) const override {
        return {};
    }
    std::string RefreshAccessToken(std::string_view refreshToken, int* status) override {
        return {};
    }
    std::string LogoutAccessToken(std::string_view accessToken, std::string_view body,
                                  int* status) override {
        return {};
    }
    bool IssueServiceAccessToken(std::string_view account, std::string& token,
                                 std::string& error) const override {
        return {};
    }
    bool IssueServiceAccessTokenForClient(long clientId, std::string_view account,
                                          const std::vector<std::string>& scopes,
                                          std::string& token, std::string& error) const override {
        return {};
    }
    void RedirectUser(std::string_view login, std::string_view address) override {}
    std::string GetServerInfo(bool full) override { return {}; }
    std::string GetAdminServerSettings() override { return {}; }
    bool SaveAdminServerSettings(std::string_view settings, std::string& error) override {
        return {};
    }
    bool IsMailEnabled() const override { return {}; }
    bool QueueEmail(std::string to, std::string subject, std::string plainBody,
                    std::string htmlBody, std::string& error) override {
        return {};
    }
    bool SendTestEmail(std::string to, std::string& error) override { return {}; }
    std::string GetMediaStats() override { return {}; }
    std::string GetStorageStats() override { return {}; }
    std::string GetRecordingsArchive() override { return {}; }
    std::string GetConferenceStatistics() override { return {}; }
    bool SubmitConferenceReview(long userId, std::string_view conferenceTag, int rating,
                                std::string_view comment, std::string& error) override {
        return {};
    }
    std::vector<std::string> GetActiveConferenceTags() override { return {}; }
    std::string GetActiveConferencesJson() override { return {}; }
    void GetAPIGroups(long startGroupId, int unused,
                      std::vector<Proto::Group>& groups) const override {}
    // Runs on the thread that calls CheckUpdates, before that call returns. Without it the
    // operation does nothing and leaves no record.
    std::function<void()> on_check_updates;  // called by CheckUpdates when set
    void CheckUpdates() override {
        if (on_check_updates) on_check_updates();
    }
    // Reports success without starting anything; the other operations answer the same whether or
    // not it was called.
    bool Run() override { return true; }

private:
    // Not mutable, as Op, SessionCalls and ClearSessionCalls are non-const; a const operation
    // therefore cannot record through Op.
    std::mutex session_mutex_;
    std::vector<SessionCall> session_calls_;  // guarded by session_mutex_
};

}  // namespace mvtest
