// The core's conference operations: each goes to the conference area (Conferences).
#include "processor/conference/Conferences.h"
#include "processor/root/CoreParts.h"
#include "processor/root/Processor.h"

namespace Processor {

// The session is handed on as a named object and not moved, so the parameter is still usable after
// the call. The logon operations move theirs instead.
void Processor::ConnectToConference(Session session,
                                    const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd) {
    parts_->ConferenceArea().ConnectToConference(session, cmd);
}

// There is no conference argument, so the area has to work out from the session which conference
// is being left.
void Processor::DisconnectFromConference(Session session) {
    parts_->ConferenceArea().DisconnectFromConference(session);
}

void Processor::UpdateConference(Session session,
                                 const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd) {
    parts_->ConferenceArea().UpdateConference(session, cmd);
}

void Processor::CreateTempConference(Session session,
                                     const Proto::CREATE_TEMP_CONFERENCE::Command& cmd) {
    parts_->ConferenceArea().CreateTempConference(session, cmd);
}

void Processor::CallRequest(Session session, const Proto::CALL_REQUEST::Command& cmd) {
    parts_->ConferenceArea().CallRequest(session, cmd);
}

void Processor::CallResponse(Session session, const Proto::CALL_RESPONSE::Command& cmd) {
    parts_->ConferenceArea().CallResponse(session, cmd);
}

// Not a variant of ConnectToConference: it carries a different command type and reaches its own
// operation in the area, so the two must not be merged on the strength of their names.
void Processor::SendConnectToConference(Session session,
                                        const Proto::SEND_CONNECT_TO_CONFERENCE::Command& cmd) {
    parts_->ConferenceArea().SendConnectToConference(session, cmd);
}

// The command type is SCHEDULE_CONNECT although the operation is a decline, so the type alone does
// not tell a reader which operation handles it.
void Processor::DeclineConferenceInvite(Session session,
                                        const Proto::SCHEDULE_CONNECT::Command& cmd) {
    parts_->ConferenceArea().DeclineConferenceInvite(session, cmd);
}

void Processor::MemberAction(Session session, const Proto::MEMBER_ACTION::Command& cmd) {
    parts_->ConferenceArea().MemberAction(session, cmd);
}

// Needs nothing but the session, while WantSpeak also carries a command with the details of the
// request.
void Processor::TurnSpeaker(Session session) { parts_->ConferenceArea().TurnSpeaker(session); }

void Processor::WantSpeak(Session session, const Proto::WANT_SPEAK::Command& cmd) {
    parts_->ConferenceArea().WantSpeak(session, cmd);
}

// Passes nine arguments and leaves out the tenth that SavePartnerConference supplies, so this path
// follows whatever the area does without it. Type and grants are neighbouring ints: swapping them
// would still compile.
long Processor::SaveConference(long conferenceId, std::string_view name, std::string_view tag,
                               std::string_view description, long founderId, int type, int grants,
                               std::string_view avatar, std::string& refusal) {
    return parts_->ConferenceArea().SaveConference(conferenceId, name, tag, description, founderId,
                                                   type, grants, avatar, refusal);
}

// Calls the area's SaveConference too, not a partner function of its own. The trailing false is
// the whole difference between the two paths, so dropping it would turn this into a plain
// SaveConference without any compiler error.
long Processor::SavePartnerConference(long conferenceId, std::string_view name,
                                      std::string_view tag, std::string_view description,
                                      long founderId, int type, int grants, std::string_view avatar,
                                      std::string& refusal) {
    return parts_->ConferenceArea().SaveConference(conferenceId, name, tag, description, founderId,
                                                   type, grants, avatar, refusal, false);
}

// Hands over the conference and its schedule in one call, so the area sees both together. Calling
// SaveConference and then EditScheduleConf would be separate steps, with a chance that only the
// first succeeds.
long Processor::SaveConferenceWithSchedule(long conferenceId, std::string_view name,
                                           std::string_view tag, std::string_view description,
                                           long founderId, int type, int grants,
                                           std::string_view avatar,
                                           const std::vector<ConferenceScheduleEntry>& schedule,
                                           std::string& refusal) {
    return parts_->ConferenceArea().SaveConferenceWithSchedule(
        conferenceId, name, tag, description, founderId, type, grants, avatar, schedule, refusal);
}

// The id is text here but a long in SaveConference and SetConferenceMembers. Nothing is converted
// on the way, so the area receives the text as the caller wrote it.
bool Processor::DeleteConf(std::string_view conferenceId) {
    return parts_->ConferenceArea().DeleteConf(conferenceId);
}

// Returns nothing, so unlike DeleteConf it gives the caller no sign of whether a conference was
// affected.
void Processor::ShutdownConf(std::string_view conferenceId) {
    parts_->ConferenceArea().ShutdownConf(conferenceId);
}

// Takes thirteen arguments and passes on twelve: the unnamed first one is dropped. A call
// beginning "x", "12", "3" reaches the area as conference "12", entry "3". The seven days sit
// between start and length, and all are string_view, so a slip in the order would compile.
std::string Processor::EditScheduleConf(std::string_view, std::string_view conferenceId,
                                        std::string_view entryId, std::string_view start,
                                        std::string_view monday, std::string_view tuesday,
                                        std::string_view wednesday, std::string_view thursday,
                                        std::string_view friday, std::string_view saturday,
                                        std::string_view sunday, std::string_view length,
                                        std::string_view action) {
    return parts_->ConferenceArea().EditScheduleConf(conferenceId, entryId, start, monday, tuesday,
                                                     wednesday, thursday, friday, saturday, sunday,
                                                     length, action);
}

// Applies one action to one user, both given as text, and answers with a string.
// SetConferenceMembers takes a whole list and a numeric conference id instead.
std::string Processor::EditConfMembers(std::string_view conferenceId, std::string_view userId,
                                       std::string_view action) {
    return parts_->ConferenceArea().EditConfMembers(conferenceId, userId, action);
}

// The area takes the refusal as a pointer, while this interface takes a reference; the address
// passed is therefore never null on this path.
bool Processor::SetConferenceMembers(long conferenceId, const std::vector<Proto::Member>& members,
                                     std::string& refusal) {
    return parts_->ConferenceArea().SetConferenceMembers(conferenceId, members, &refusal);
}

void Processor::ConferencesList(Session session) {
    parts_->ConferenceArea().ConferencesList(session);
}

void Processor::RefreshConferenceLists() { parts_->ConferenceArea().RefreshConferenceLists(); }

// The vector is returned by value, so the caller holds its own list and later changes to the
// conferences do not alter it.
std::vector<std::string> Processor::GetActiveConferenceTags() {
    return parts_->ConferenceArea().GetActiveConferenceTags();
}

std::string Processor::GetActiveConferencesJson() {
    return parts_->ConferenceArea().GetActiveConferencesJson();
}

std::string Processor::GetConferenceStatistics() {
    return parts_->ConferenceArea().GetConferenceStatistics();
}

// Identifies the conference by its tag, not by the id the editing operations use, and the reviewer
// by user id without a Session, so the caller must have settled who the user is beforehand.
bool Processor::SubmitConferenceReview(long userId, std::string_view conferenceTag, int rating,
                                       std::string_view comment, std::string& error) {
    return parts_->ConferenceArea().SubmitConferenceReview(userId, conferenceTag, rating, comment,
                                                           error);
}

}  // namespace Processor
