/*
 * Passes calls made through three link classes on to the parts of the core that do the work, so
 * that the callers need not know those parts. Each method looks its target up in parts_ when
 * called and does not test it for null, so the parts it uses must be in place before the first
 * call. Results come back as the target gave them.
 */
#include "processor/root/CoreLinks.h"

#include "processor/can/CanManager.h"
#include "processor/conference/ConferenceStateMove.h"
#include "processor/conference/ConferenceStatistics.h"
#include "processor/conference/Conferences.h"
#include "processor/content/StoredContentAccess.h"
#include "processor/directory/Directory.h"
#include "processor/logon/Logon.h"
#include "processor/messaging/ChatMutes.h"
#include "processor/registry/Client.h"
#include "processor/root/CoreParts.h"

namespace Processor {

std::vector<Proto::Group> LogonLink::UserGroups(int64_t userId) {
    return parts_.directory_->LoadMemberGroups(userId);
}

void LogonLink::SendChangeContactState(int64_t userId, bool online) {
    parts_.directory_->SendChangeContactState(userId, online);
}

// CreateUser takes the name before the login, the reverse of this method's order; both are text
// views, so the compiler would not notice a swap. The login is passed a second time as the last
// argument.
void LogonLink::RegisterSSOUser(std::string_view login, std::string_view name) {
    parts_.directory_->CreateUser({}, name, login, "", 0, 0, true, false, false, login);
}

void LogonLink::DisconnectFromConference(const Session& session) {
    parts_.conferenceArea_->DisconnectFromConference(session);
}

// The rows must already have been taken off the connected entry by the caller, who alone closes
// them.
void LogonLink::FinishCallStats(const StayRows& rows) {
    parts_.conferenceArea_->FinishCallStats(rows);
}

void LogonLink::CanClose(const Session& session) { parts_.can_->Close(session); }

LogonHooks::AnswerSettings LogonLink::GetAnswerSettings() {
    // One Get serves both fields, so they come from the same set of values. The braces below fill
    // AnswerSettings by position, so their order must follow its fields.
    const CoreSettings::Values settings = parts_.settings_.Get();
    return {settings.companyName, settings.maxOutputBitrate};
}

void LogonLink::SendChatMuteList(const Session& session) {
    // The ChatMutes object is a temporary made for this one call and gone at the end of the
    // statement.
    ChatMutes(*parts_.clients_, parts_.files_.main).SendList(session);
}

void LogonLink::SendGroupList(const Session& session) { parts_.directory_->GroupList(session); }

void LogonLink::SendContactList(const Session& session,
                                const std::unordered_map<int64_t, std::string>& avatarHashes) {
    parts_.directory_->SendContactList(session, avatarHashes);
}

void LogonLink::SendConferenceList(const Session& session) {
    parts_.conferenceArea_->ConferencesListAtLogon(session);
}

// Asks the same directory method as ConferenceLink::MayStartContact, so messages and conferences
// follow one rule.
bool DeliveryLink::MayStartContact(const Client& from, int64_t to) {
    return parts_.directory_->MayStartContact(from, to);
}

uint32_t DeliveryLink::ConferenceGrants(int64_t clientId, std::string_view tag) const {
    return parts_.conferenceArea_->GetUsersConferenceGrants(clientId, tag);
}

int64_t DeliveryLink::ActiveConferenceSession(std::string_view tag) {
    return parts_.statistics_->GetActiveSessionId(tag);
}

bool DeliveryLink::AttachStoredContentToMessage(const Proto::Message& message,
                                                uint32_t senderGrants) {
    return parts_.storedContent_->AttachToMessage(message, senderGrants);
}

// The first of two steps: the links found here are what DeleteStoredContentOfDeletedMessages later
// works from, without seeing the command again.
DeliveryHooks::DeletedLinks DeliveryLink::StoredContentOfDeletedMessages(
    const Proto::DELIVERY_MESSAGES::Command& cmd) {
    return parts_.storedContent_->LinksOfDeletions(cmd);
}

void DeliveryLink::DeleteStoredContentOfDeletedMessages(const DeletedLinks& links) {
    parts_.storedContent_->DeleteForDeletedMessages(links);
}

// The handle's type is hidden, so a caller can only hold it or let it go; it must be kept for as
// long as the claim is needed.
std::shared_ptr<void> DeliveryLink::ClaimLinks(const std::vector<Proto::Message>& messages) {
    return parts_.storedContent_->ClaimLinks(messages);
}

void ConferenceLink::CleanupExpiredStaleCommandSessions() {
    parts_.logon_->CleanupExpiredStaleCommandSessions();
}

bool ConferenceLink::MoveConferenceState(std::string_view from, std::string_view to) {
    return parts_.conferenceStateMove_->Run(from, to);
}

bool ConferenceLink::MayStartContact(const Client& from, int64_t to) {
    return parts_.directory_->MayStartContact(from, to);
}

// Hands over the whole list in one call rather than asking for each contact in turn.
std::vector<int64_t> ConferenceLink::MayStartContacts(const Client& from,
                                                      const std::vector<int64_t>& to) {
    return parts_.directory_->MayStartContacts(from, to);
}

}  // namespace Processor
