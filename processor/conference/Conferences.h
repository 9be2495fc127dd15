#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "processor/conference/ConferenceMedia.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/IdCounter.h"

class IWSSession;

namespace db {
class result;
class connection;
}  // namespace db
namespace spdlog {
class logger;
}
namespace Proto {
struct Conference;
struct Member;
// clang-format off
namespace CONNECT_TO_CONFERENCE_REQUEST { struct Command; }
namespace CALL_REQUEST { struct Command; }
namespace CALL_RESPONSE { struct Command; }
namespace CONFERENCE_UPDATE_REQUEST { struct Command; }
namespace CREATE_TEMP_CONFERENCE { struct Command; }
namespace SEND_CONNECT_TO_CONFERENCE { struct Command; }
namespace WANT_SPEAK { struct Command; }
namespace SCHEDULE_CONNECT { struct Command; }
namespace MEMBER_ACTION { struct Command; }
// clang-format on
}  // namespace Proto

namespace Processor {

struct ConferenceScheduleEntry;
class ClientContainer;
class UserList;
class TranslatorPool;
class ConferenceStatistics;
class PushNotificationSender;
class ConferenceHooks;
class ConferenceIntegrationHooks;
class Media;
class CallRings;
class ConferenceListRefresher;
class UserRateBound;
class ConferenceScheduler;
struct Client;

// The conference area: joins and leaves, client edits of conferences, calls, invitations,
// member actions and the speaker, the administration of stored conferences and their members,
// the conference lists every session keeps, and reports. Owned by the core, which it must not
// outlive; it keeps references to the core's registries, the database paths (read at each
// use: the core resolves them in Run) and its collaborators, reaches media through
// ConferenceMedia (who receives what, over the media area) and the rest of the core through
// ConferenceHooks.
//
// Every operation may run on any thread, concurrently with the others; each database use opens
// its own connection, and no lock is held while sending, writing the database or calling out.
class Conferences {
public:
    using Session = std::shared_ptr<IWSSession>;

    // The registries, paths and collaborators it works with.
    struct Parts {
        ClientContainer& clients;
        ConferenceContainer& conferences;
        UserList& users;
        TranslatorPool& translators;
        ConferenceStatistics& statistics;
        ConferenceIntegrationHooks& integration;
        PushNotificationSender& push;
        Media& media;
        ConferenceHooks& hooks;
        const std::string& mainDbPath;
        const std::string& historyDbPath;
    };
    explicit Conferences(const Parts& parts);
    ~Conferences();
    Conferences(const Conferences&) = delete;
    Conferences& operator=(const Conferences&) = delete;

    // Start: makes sure stored conference ids stay out of the temporary range (else temporary
    // conferences stay off) and drops rows that conferences of an earlier run left under
    // temporary ids.
    void SeparateConferenceIds();
    // The periodic jobs (schedules, auto-connect conferences, idle temporary conferences), run
    // by the work timer.
    void RunScheduledJobs();
    // Removes every temporary conference that nobody is connected to and whose creator has no
    // session left or that has been so for the idle time (setting TempIdleSec); a conference
    // somebody is in stays. Run with the scheduled jobs; `now` is for tests.
    void RemoveIdleTemporaryConferences(
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // Ends the list worker; called before the registries go.
    void Stop();

    // Joins and leaves. The one-argument leave leaves the session's first conference.
    void ConnectToConference(const Session& session,
                             const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd);
    void DisconnectFromConference(const Session& session);
    void DisconnectFromConference(const Session& session, const ConferenceKey& conference);
    // True when the user is on the conference's member list, or the conference is a stored one
    // without stored members (open); a temporary conference admits only whom its list names.
    bool CheckConnectToConferenceAllowed(int64_t userId, const ConferenceKey& conference) const;
    // Closes a stay's call statistics row and its attendance, as taken out of the conference
    // with the stay's entry; safe without either.
    void FinishCallStats(const StayRows& rows);

    // Client edits of conferences and temporary conferences.
    bool CheckConferenceUpdateRights(int64_t userId,
                                     const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd) const;
    void UpdateConference(const Session& session,
                          const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd);
    void CreateTempConference(const Session& session,
                              const Proto::CREATE_TEMP_CONFERENCE::Command& cmd);
    // A temporary conference's id: above every stored one (ConferenceRules.h) and held by no
    // conference in the registry; 0 when temporary conferences are off (stored ids reach their
    // range, found at start).
    int64_t GetFreeConferenceId();

    // Calls, invitations, member actions and the speaker.
    void CallRequest(const Session& session, const Proto::CALL_REQUEST::Command& cmd);
    void CallResponse(const Session& session, const Proto::CALL_RESPONSE::Command& cmd);
    // Whether a session of the caller rings the callee now (a ring not withdrawn or expired).
    bool IsRinging(int64_t callerId, int64_t calleeId) const;
    void SendConnectToConference(const Session& session,
                                 const Proto::SEND_CONNECT_TO_CONFERENCE::Command& cmd);
    void DeclineConferenceInvite(const Session& session,
                                 const Proto::SCHEDULE_CONNECT::Command& cmd);
    void MemberAction(const Session& session, const Proto::MEMBER_ACTION::Command& cmd);
    void TurnSpeaker(const Session& session);
    void WantSpeak(const Session& session, const Proto::WANT_SPEAK::Command& cmd);

    // Administration of stored conferences (the IProcessor operations of the same names).
    long SaveConference(long conferenceId, std::string_view name, std::string_view tag,
                        std::string_view description, long founderId, int type, int grants,
                        std::string_view avatar, std::string& refusal,
                        bool boundFounder = true);
    long SaveConferenceWithSchedule(long conferenceId, std::string_view name, std::string_view tag,
                                    std::string_view description, long founderId, int type,
                                    int grants, std::string_view avatar,
                                    const std::vector<ConferenceScheduleEntry>& schedule,
                                    std::string& refusal);
    // Marks the conference deleted, then shuts it down when it runs. True when the rows were
    // written or no conference has the id; false (nothing changed) when a write failed.
    bool DeleteConf(std::string_view conferenceId);
    void ShutdownConf(std::string_view conferenceId);
    std::string EditScheduleConf(std::string_view conferenceId, std::string_view entryId,
                                 std::string_view start, std::string_view monday,
                                 std::string_view tuesday, std::string_view wednesday,
                                 std::string_view thursday, std::string_view friday,
                                 std::string_view saturday, std::string_view sunday,
                                 std::string_view length, std::string_view action);
    std::string EditConfMembers(std::string_view conferenceId, std::string_view userId,
                                std::string_view action);
    // False when nothing was stored; `refusal` then says why when the list was refused (too
    // many members) rather than lost to a failed write.
    bool SetConferenceMembers(long conferenceId, const std::vector<Proto::Member>& members,
                              std::string* refusal = nullptr);

    // A member's order and grants in a stored conference; 0 when not a member. By the tag of a
    // live conference (deleted rows are not looked at), or by the conference's id.
    uint32_t GetUsersConferenceOrder(int64_t clientId, std::string_view tag) const;
    uint32_t GetUsersConferenceGrants(int64_t clientId, std::string_view tag) const;
    uint32_t GetUsersConferenceOrder(int64_t clientId, int64_t conferenceId) const;
    uint32_t GetUsersConferenceGrants(int64_t clientId, int64_t conferenceId) const;

    // Conference lists, all sent from the list worker (ConferenceListRefresher): one session's
    // whole list when it asks (within its user's bound) or logs on; and after anything may
    // have changed, what every session sees differently.
    void ConferencesList(const Session& session);
    void ConferencesListAtLogon(const Session& session);
    void RefreshConferenceLists();
    // The stored live conferences by their next start today (2000000000 when none).
    std::vector<ConferenceContainer::Conference> GetConferencesList() const;

    // Reports for the administration API and the partner integration.
    std::vector<std::string> GetActiveConferenceTags();
    std::string GetActiveConferencesJson();
    std::string GetConferenceStatistics();
    bool SubmitConferenceReview(long userId, std::string_view conferenceTag, int rating,
                                std::string_view comment, std::string& error);

private:
    // A join's steps, in the order ConnectToConference takes them (ConferenceJoin.cpp). The
    // checks answer a refusal themselves and return false; nothing is taken until TakeEntry.
    // Each later step records in JoinTaken what it gave the joiner, and a join that the
    // conference's shutdown overtook gives back exactly that, in reverse (UndoJoin).
    struct JoinRequest;
    struct JoinTaken;
    // Logged on, the conference exists, its tag was not taken from her own temporary
    // conference, and she is on its list (or needs not be).
    bool AdmitJoiner(JoinRequest& join);
    // The member word she will hold there, once the conference's time window lets her in.
    bool ResolveJoinGrants(JoinRequest& join);
    bool WithinTimeWindow(JoinRequest& join);
    // A session is in one conference at a time: it leaves the others first.
    void LeaveOtherConferences(const JoinRequest& join);
    // Her entry in the conference and her attendance row; false when the conference would not
    // take her.
    bool TakeEntry(JoinRequest& join, JoinTaken& taken);
    // She learns who is present, then her answer: from here on she thinks she is in.
    void AnswerJoiner(JoinRequest& join, JoinTaken& taken);
    // The others learn of her and she is offered their streams; a manager pulls the absent
    // members in.
    void MeetOthers(const JoinRequest& join, JoinTaken& taken);
    void InviteAbsentMembers(const JoinRequest& join);
    // Her call statistics row, kept on her entry (closed at once when the entry has gone).
    void OpenCallStats(const JoinRequest& join);
    // Whether she is still in once every step has run: she stays, leaves at once (her session
    // ended meanwhile) or, put out by a shutdown, has the join undone.
    void SettleJoin(const JoinRequest& join, const JoinTaken& taken);
    void UndoJoin(const JoinRequest& join, const JoinTaken& taken);
    // The call statistics row of a stay, opened (its id, 0 when it could not be written) and
    // closed.
    int64_t StartCallStats(std::string_view tag, int64_t userId);
    void CloseCallStats(int64_t statId);
    // The leave of the user's session from the conference: the others told, the session's media
    // withdrawn and its rows closed, the conference shut down when the leave decides so. A
    // session put out (kicked) is told `told` in the step that takes it out.
    void LeaveConference(const Session& session, const ConferenceKey& conference, int64_t userId,
                         const ConferenceContainer::Told& told = {});
    // What a session taken out of a conference by someone else is told, in the registry's step
    // that takes it out.
    static ConferenceContainer::Told PutOutFrames();
    // The entries a shutdown (or the deletion of the conference) took out, told already: their
    // rows are closed and their conference media withdrawn.
    void EndStays(const std::vector<ConferenceContainer::Client>& removed);

    // Each member action's branch, after the entry checks and the rights rule.
    struct MemberActionContext;
    void MoveMemberToTop(const MemberActionContext& ctx);
    void SetConferenceLayoutAction(const MemberActionContext& ctx);
    void NotifyConferenceManagers(const MemberActionContext& ctx);
    void LowerRaisedHands(const MemberActionContext& ctx);
    void SetReactionStatus(const MemberActionContext& ctx);
    void SetMusicMode(const MemberActionContext& ctx);
    void SetConferenceTimeLimit(const MemberActionContext& ctx);
    void SetMicrophoneGain(const MemberActionContext& ctx);
    void ChangeMemberGrants(const MemberActionContext& ctx);
    // Every participant of the snapshot gets the whole member list as it sees it there (not
    // strict).
    void SendMemberLists(const ConferenceMedia::Snapshot& now);
    void ForwardMemberAction(const MemberActionContext& ctx);
    // The participant's own record as each viewer sees it (strict), in the conference as `now`
    // shows it, or as it stands (by tag).
    void AnnounceMember(const ConferenceMedia::Snapshot& now, const Session& session,
                        const Client& who, const std::vector<ConferenceContainer::Client>& viewers);
    void AnnounceMember(std::string_view tag, const Session& session, const Client& who,
                        const std::vector<ConferenceContainer::Client>& viewers);
    // What the conference lists are told (ConferenceLists.cpp): a stored conference's rows
    // changed (told to whom it shows differently), or changed with its readers told already
    // (read again silently); the participants of a conference changed.
    void ConferenceListChanged(int64_t conferenceId);
    void ConferenceListChangedSilently(int64_t conferenceId);
    void ParticipantsChanged(const ConferenceKey& conference);
    // Frames a step tells itself leave from the list worker, in turn with the lists: `write` at
    // the worker's next pass; one stored conference to its members (and founder) as it stands
    // then (SendConferenceToItsMembers).
    void TellLists(std::function<void()> write);
    void TellMembers(int64_t conferenceId);
    // The user's joins are within JoinsPerMinute; a join of the conference the session is in
    // already is not counted. False (refused, logged) beyond it.
    bool WithinJoinRate(const Session& session, int64_t userId, std::string_view tag);
    // The web push of an invitation for a user without a connected client.
    void QueueInvitationPush(int64_t userId, const std::string& tag);
    // Saving a conference row; `details`, when given, writes more rows of the conference in
    // the same transaction, so that no reader ever sees the row without them.
    using ConferenceDetailsWriter = std::function<db::result(db::connection&, int64_t id)>;
    long SaveConferenceRow(long conferenceId, std::string_view name, std::string_view tag,
                           std::string_view description, long founderId, int type, int grants,
                           std::string_view avatar, std::string& refusal,
                           const ConferenceDetailsWriter& details, bool boundFounder = true);
    // Under the tag mutex, before a stored conference is saved under `tag` (conferenceId 0:
    // a new one): an empty temporary conference holding the tag gives it up (`takenFrom` its
    // creator, else 0), and when the tag is new to the conference what earlier conferences
    // left under it is set aside (`formerTag` the tag a renamed conference had, else empty).
    // False with the refusal when the tag is held or could not be cleared.
    bool ClaimTagForStored(std::string_view tag, int64_t conferenceId, int64_t& takenFrom,
                           std::string& formerTag, std::string& refusal);
    // Client edits: the member list, avatar and schedule of a saved conference, written inside
    // its save, then applied to the registry and told to the listed members.
    db::result WriteConferenceDetails(db::connection& conn, int64_t conferenceId,
                                      bool replaceMembers, const Proto::Conference& record);
    void ApplyConferenceDetails(int64_t conferenceId, const Proto::Conference& record);
    // Takes out of a created or edited conference's list the users its founder (the session's
    // user) may not reach and ids of nobody; those already members of an edited one stay.
    void DropUnreachableMembers(const Session& session, bool create, Proto::Conference& record);
    void AddSelfToConference(const Session& session, int64_t userId, std::string_view tag);
    void RemoveSelfFromConference(const Session& session, int64_t userId, int64_t conferenceId);

    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    ClientContainer& clients_;
    ConferenceContainer& conferences_;
    UserList& users_;
    TranslatorPool& translators_;
    ConferenceStatistics& statistics_;
    ConferenceIntegrationHooks& integration_;
    PushNotificationSender& push_;
    // Who receives what: offers, withdrawals and the settle after a change.
    std::unique_ptr<ConferenceMedia> media_;
    ConferenceHooks& hooks_;
    const std::string& mainDbPath_;
    const std::string& historyDbPath_;
    // A temporary conference as its creator made it: kept to bound how many one user holds
    // and to remove those nobody uses. An entry whose tag the registry no longer holds under
    // its id is stale and dropped when next looked at.
    struct TemporaryConference {
        std::string tag;
        int64_t id = 0;
        std::chrono::steady_clock::time_point lastUsed;  // made, or last seen with somebody in
    };
    // The user's live temporary conferences (stale entries dropped); under tempMutex_.
    size_t CountTemporaryConferences(int64_t userId);
    // A stored conference that took the tag of an empty temporary conference: until the
    // temporary one would have gone unused (TempIdleSec), its creator's join under the tag,
    // meant for her own conference, is not let into this one.
    struct TakenTag {
        int64_t creator = 0;
        std::string tag;
        int64_t conferenceId = 0;  // the stored conference that took it
        std::chrono::steady_clock::time_point at;
    };
    void RecordTakenTag(int64_t creator, std::string_view tag, int64_t conferenceId);
    bool WasTakenFrom(int64_t userId, std::string_view tag, int64_t conferenceId);
    // Before a new conference gets a tag: whatever earlier conferences under it left (chat,
    // attachments, recordings) goes under a key no conference can hold, "<tag>#<random hex>".
    // False (logged) when that failed; the tag must not be given out then. Under the tag mutex.
    bool SetEarlierStateAside(std::string_view tag);
    // False with `refusal` set when `founderId` already founds the most stored conferences a
    // user may and `conferenceId` (0 for a new one) is not already his; a failed read sets `r`
    // and passes. Inside the save's write transaction.
    bool WithinStoredBound(db::connection& conn, int64_t conferenceId, int64_t founderId,
                           db::result& r, std::string& refusal);
    // The bound on the members of one stored conference, which every path storing members
    // passes: false with `refusal` set when `adding` more users would take the conference past
    // maxMembers_. With `conn`, they join the rows it holds (counted there, inside the caller's
    // write transaction; a failed read sets `r` and passes); without, they replace its list.
    bool WithinMemberBound(db::connection* conn, int64_t conferenceId, size_t adding,
                           db::result& r, std::string& refusal) const;

    // Bounds read at construction: temporary conferences per user and their idle time.
    const size_t maxTemporaryPerUser_;
    const std::chrono::seconds temporaryIdle_;
    // Stored conferences one user may found (0: no bound) and schedule entries per conference.
    const size_t maxStoredPerUser_;
    const size_t maxScheduleEntries_;
    const size_t maxMembers_;  // of one stored conference (MemberBoundRefusal)
    std::mutex tempMutex_;
    std::unordered_map<int64_t, std::vector<TemporaryConference>>
        temporaryByCreator_;  // guarded by tempMutex_
    std::vector<TakenTag> takenTags_;  // guarded by tempMutex_
    // Identifiers of temporary conferences, above kFirstTemporaryConferenceId.
    IdCounter nextConferenceId_;
    // Cleared at start when stored conference ids have entered the temporary range.
    std::atomic<bool> temporaryConferencesOn_{true};
    // Which caller session rang which user, so that only rung users' answers reach callers.
    std::unique_ptr<CallRings> callRings_;
    // Schedules and auto-connect conferences (run by the core's work timer, stopped before
    // this goes).
    std::unique_ptr<ConferenceScheduler> scheduler_;
    // Joins per user (JoinsPerMinute).
    std::mutex joinRateMutex_;
    std::unique_ptr<UserRateBound> joinRate_;  // guarded by joinRateMutex_
    // Conference lists for every session, built off the handlers' threads. Last: its worker
    // ends first.
    std::unique_ptr<ConferenceListRefresher> listRefresher_;
};

}  // namespace Processor
