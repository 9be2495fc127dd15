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

std::string Processor::EditConfMembers(std::string_view conferenceId, std::string_view userId,
                                       std::string_view action) {
    NotAvailable("EditConfMembers");
    return {};
}

void Processor::SetConferenceMembers(long conferenceId, const std::vector<Proto::Member>& members) {
    NotAvailable("SetConferenceMembers");
}

void Processor::CallRequest(Session session, const Proto::CALL_REQUEST::Command& cmd) {
    NotAvailable("CallRequest");
}

void Processor::CallResponse(Session session, const Proto::CALL_RESPONSE::Command& cmd) {
    NotAvailable("CallResponse");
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

}  // namespace Processor
