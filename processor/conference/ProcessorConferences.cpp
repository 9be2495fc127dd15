// The core's conference operations: each goes to the conference area (Conferences).
#include "processor/Processor.h"
#include "processor/can/RecordingIndex.h"
#include "processor/conference/ConferenceStateMove.h"
#include "processor/conference/Conferences.h"
#include "processor/content/ContentService.h"
#include "processor/messaging/HistoryDatabase.h"

namespace Processor {

// Like the other forwards here, this uses conferenceArea_ without a null check, so the area must
// exist before the first command arrives. The session is taken by value, and this copy lives until
// the area's call returns.
void Processor::ConnectToConference(Session session,
                                    const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd) {
    conferenceArea_->ConnectToConference(session, cmd);
}

void Processor::DisconnectFromConference(Session session) {
    conferenceArea_->DisconnectFromConference(session);
}

// Takes the session by reference, unlike the command handlers around it, so the caller has to keep
// it alive for the whole call.
void Processor::FinishCallStats(const Session& session) {
    conferenceArea_->FinishCallStats(session);
}

void Processor::UpdateConference(Session session,
                                 const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd) {
    conferenceArea_->UpdateConference(session, cmd);
}

void Processor::CreateTempConference(Session session,
                                     const Proto::CREATE_TEMP_CONFERENCE::Command& cmd) {
    conferenceArea_->CreateTempConference(session, cmd);
}

void Processor::CallRequest(Session session, const Proto::CALL_REQUEST::Command& cmd) {
    conferenceArea_->CallRequest(session, cmd);
}

void Processor::CallResponse(Session session, const Proto::CALL_RESPONSE::Command& cmd) {
    conferenceArea_->CallResponse(session, cmd);
}

void Processor::SendConnectToConference(Session session,
                                        const Proto::SEND_CONNECT_TO_CONFERENCE::Command& cmd) {
    conferenceArea_->SendConnectToConference(session, cmd);
}

void Processor::DeclineConferenceInvite(Session session,
                                        const Proto::SCHEDULE_CONNECT::Command& cmd) {
    conferenceArea_->DeclineConferenceInvite(session, cmd);
}

void Processor::MemberAction(Session session, const Proto::MEMBER_ACTION::Command& cmd) {
    conferenceArea_->MemberAction(session, cmd);
}

// No wanted state is passed, only the session, so the direction of the toggle has to come from
// state kept on the server.
void Processor::TurnSpeaker(Session session) { conferenceArea_->TurnSpeaker(session); }

void Processor::WantSpeak(Session session, const Proto::WANT_SPEAK::Command& cmd) {
    conferenceArea_->WantSpeak(session, cmd);
}

// The returned number and the refusal text both come from the area unchanged. The call stops at
// refusal and leaves out the further argument that SavePartnerConference sets.
long Processor::SaveConference(long conferenceId, std::string_view name, std::string_view tag,
                               std::string_view description, long founderId, int type, int grants,
                               std::string_view avatar, std::string& refusal) {
    return conferenceArea_->SaveConference(conferenceId, name, tag, description, founderId, type,
                                           grants, avatar, refusal);
}

long Processor::SavePartnerConference(long conferenceId, std::string_view name,
                                      std::string_view tag, std::string_view description,
                                      long founderId, int type, int grants, std::string_view avatar,
                                      std::string& refusal) {
    // Enters the same area method as SaveConference, but with an explicit false at the end. That
    // argument is the only difference between the two paths, so a change to the shared parameters
    // has to be made in both.
    return conferenceArea_->SaveConference(conferenceId, name, tag, description, founderId, type,
                                           grants, avatar, refusal, false);
}

long Processor::SaveConferenceWithSchedule(long conferenceId, std::string_view name,
                                           std::string_view tag, std::string_view description,
                                           long founderId, int type, int grants,
                                           std::string_view avatar,
                                           const std::vector<ConferenceScheduleEntry>& schedule,
                                           std::string& refusal) {
    // The schedule goes along in the same call as the conference's own fields, so the area gets
    // both together. An empty list is passed on as it is, not turned into a plain SaveConference.
    return conferenceArea_->SaveConferenceWithSchedule(
        conferenceId, name, tag, description, founderId, type, grants, avatar, schedule, refusal);
}

// The id is text here, while the save methods take a number; it is not parsed or checked at this
// level. The result tells the caller how the deletion went, which ShutdownConf, returning nothing,
// does not.
bool Processor::DeleteConf(std::string_view conferenceId) {
    return conferenceArea_->DeleteConf(conferenceId);
}

void Processor::ShutdownConf(std::string_view conferenceId) {
    conferenceArea_->ShutdownConf(conferenceId);
}

// The first argument is unnamed and dropped; the other twelve go on in the same order. All of them
// are string views, so the compiler would not notice two swapped days, or start and length
// exchanged.
std::string Processor::EditScheduleConf(std::string_view, std::string_view conferenceId,
                                        std::string_view entryId, std::string_view start,
                                        std::string_view monday, std::string_view tuesday,
                                        std::string_view wednesday, std::string_view thursday,
                                        std::string_view friday, std::string_view saturday,
                                        std::string_view sunday, std::string_view length,
                                        std::string_view action) {
    return conferenceArea_->EditScheduleConf(conferenceId, entryId, start, monday, tuesday,
                                             wednesday, thursday, friday, saturday, sunday, length,
                                             action);
}

std::string Processor::EditConfMembers(std::string_view conferenceId, std::string_view userId,
                                       std::string_view action) {
    return conferenceArea_->EditConfMembers(conferenceId, userId, action);
}

bool Processor::SetConferenceMembers(long conferenceId, const std::vector<Proto::Member>& members,
                                     std::string& refusal) {
    // The area takes the refusal as a pointer here, not as a reference as in the save methods;
    // from this path it is never null.
    return conferenceArea_->SetConferenceMembers(conferenceId, members, &refusal);
}

// The order and grants lookups each exist twice, by tag and by numeric id; the type of the second
// argument picks the overload, and the user comes first in both.
uint32_t Processor::GetUsersConferenceOrder(int64_t clientId, std::string_view tag) const {
    return conferenceArea_->GetUsersConferenceOrder(clientId, tag);
}

uint32_t Processor::GetUsersConferenceGrants(int64_t clientId, std::string_view tag) const {
    return conferenceArea_->GetUsersConferenceGrants(clientId, tag);
}

uint32_t Processor::GetUsersConferenceOrder(int64_t clientId, int64_t conferenceId) const {
    return conferenceArea_->GetUsersConferenceOrder(clientId, conferenceId);
}

uint32_t Processor::GetUsersConferenceGrants(int64_t clientId, int64_t conferenceId) const {
    return conferenceArea_->GetUsersConferenceGrants(clientId, conferenceId);
}

// Builds the list of stores that hold data under a conference's name: history, then recordings,
// then content objects. It has to run before the first MoveConferenceState, which uses the result
// unchecked. The steps capture this, so the core must stay at the same address for as long as they
// can run. A store added later that is keyed the same way needs its own step here.
void Processor::MakeConferenceStateMove() {
    conferenceStateMove_ =
        std::make_unique<ConferenceStateMove>(std::vector<ConferenceStateMove::Step>{
            [this](std::string_view from, std::string_view to) {
                // The path is read through this on each run, not copied when the list is built.
                return MoveConferenceHistory(historyDbPath_, from, to);
            },
            // The recordings before their objects: the start-up repair scopes every recording's
            // objects after its row, so a failure between the two is mended at the next start,
            // not undone.
            [this](std::string_view from, std::string_view to) {
                // Without a recordings index there is nothing to move, so the step reports
                // success; returning false would make a missing optional store look like a failed
                // move.
                return !recordings_ || recordings_->MoveConference(from, to);
            },
            [this](std::string_view from, std::string_view to) {
                // The same rule as for recordings: no content service counts as done.
                return !content_ || content_->MoveConferenceScopes(from, to);
            }});
}

// Also the target of ConferenceHooksAdapter, through which code that knows only ConferenceHooks
// gets here. The stores are touched only through the steps built in MakeConferenceStateMove, and
// the result of Run goes back unchanged, so the caller must check it before relying on the new
// name.
bool Processor::MoveConferenceState(std::string_view from, std::string_view to) {
    return conferenceStateMove_->Run(from, to);
}

void Processor::ConferencesList(Session session) { conferenceArea_->ConferencesList(session); }

void Processor::RefreshConferenceLists() { conferenceArea_->RefreshConferenceLists(); }

// The tags are returned by value, so the caller owns its list and can go through it while
// conferences start or end; it does not follow later changes.
std::vector<std::string> Processor::GetActiveConferenceTags() {
    return conferenceArea_->GetActiveConferenceTags();
}

std::string Processor::GetActiveConferencesJson() {
    return conferenceArea_->GetActiveConferencesJson();
}

std::string Processor::GetConferenceStatistics() {
    return conferenceArea_->GetConferenceStatistics();
}

// The rating and comment are not checked here; a false result and the error text come from the
// area as they are.
bool Processor::SubmitConferenceReview(long userId, std::string_view conferenceTag, int rating,
                                       std::string_view comment, std::string& error) {
    return conferenceArea_->SubmitConferenceReview(userId, conferenceTag, rating, comment, error);
}

}  // namespace Processor
