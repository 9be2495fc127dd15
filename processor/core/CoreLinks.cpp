/*
 * Carries the calls that the logon, the message delivery and the conference area make on their
 * sibling parts. A link looks its target up in CoreParts at the call, because the logon and
 * delivery links are made before the conference area exists. Calls that reach that area must
 * therefore wait until CoreParts is constructed, and must have ended before its members are
 * destroyed, when the area goes ahead of the logon.
 */
#include "processor/core/CoreLinks.h"

#include "processor/can/CanManager.h"
#include "processor/conference/ConferenceStateMove.h"
#include "processor/conference/ConferenceStatistics.h"
#include "processor/conference/Conferences.h"
#include "processor/content/StoredContentAccess.h"
#include "processor/core/CoreParts.h"
#include "processor/directory/Directory.h"
#include "processor/logon/Logon.h"
#include "processor/messaging/ChatMutes.h"
#include "processor/registry/Client.h"

namespace Processor {

std::vector<Proto::Group> LogonLink::UserGroups(int64_t userId) {
    return parts_.directory->LoadMemberGroups(userId);
}

void LogonLink::SendChangeContactState(int64_t userId, bool online) {
    parts_.directory->SendChangeContactState(userId, online);
}

void LogonLink::RegisterSSOUser(std::string_view login, std::string_view name) {
    parts_.directory->CreateUser({}, name, login, "", 0, 0, true, false, false, login);
}

void LogonLink::DisconnectFromConference(const Session& session) {
    parts_.conferenceArea->DisconnectFromConference(session);
}

void LogonLink::FinishCallStats(const Session& session) {
    parts_.conferenceArea->FinishCallStats(session);
}

void LogonLink::CanClose(const Session& session) { parts_.can->Close(session); }

LogonHooks::AnswerSettings LogonLink::GetAnswerSettings() {
    // One Get supplies both values, so a settings update cannot fall between them.
    const CoreSettings::Values settings = parts_.settings.Get();
    return {settings.companyName, settings.maxOutputBitrate};
}

void LogonLink::SendChatMuteList(const Session& session) {
    // Made for this call, so it takes the database path as Start resolved it; before Start that
    // path is empty.
    ChatMutes(*parts_.clients, parts_.mainDbPath).SendList(session);
}

void LogonLink::SendGroupList(const Session& session) { parts_.directory->GroupList(session); }

void LogonLink::SendContactList(const Session& session,
                                const std::unordered_map<int64_t, std::string>& avatarHashes) {
    parts_.directory->SendContactList(session, avatarHashes);
}

void LogonLink::SendConferenceList(const Session& session) {
    parts_.conferenceArea->ConferencesList(session);
}

bool DeliveryLink::MayStartContact(const Client& from, int64_t to) {
    return parts_.directory->MayStartContact(from, to);
}

uint32_t DeliveryLink::ConferenceGrants(int64_t clientId, std::string_view tag) const {
    return parts_.conferenceArea->GetUsersConferenceGrants(clientId, tag);
}

int64_t DeliveryLink::ActiveConferenceSession(std::string_view tag) {
    // The worker-node jobs ask the statistics the same way, so both go by one session id for a
    // tag.
    return parts_.statistics->GetActiveSessionId(tag);
}

void DeliveryLink::AttachStoredContentToMessage(const Proto::Message& message,
                                                uint32_t senderGrants) {
    parts_.storedContent->AttachToMessage(message, senderGrants);
}

void DeliveryLink::DeleteStoredContentForDeletedMessages(
    const Proto::DELIVERY_MESSAGES::Command& cmd) {
    parts_.storedContent->DeleteForDeletedMessages(cmd);
}

std::shared_ptr<void> DeliveryLink::ClaimLinks(const std::vector<Proto::Message>& messages) {
    // The claim lasts as long as the returned pointer, so the caller keeps it until the messages
    // no longer need it; null means refused.
    return parts_.storedContent->ClaimLinks(messages);
}

void ConferenceLink::CleanupExpiredStaleCommandSessions() {
    // The work timer is given this same clean-up, so it also runs apart from the conference area's
    // calls.
    parts_.logon->CleanupExpiredStaleCommandSessions();
}

bool ConferenceLink::MoveConferenceState(std::string_view from, std::string_view to) {
    // The steps and their order are set in CoreParts::MakeConferences, from the history to the
    // open statistics run.
    return parts_.conferenceStateMove->Run(from, to);
}

bool ConferenceLink::MayStartContact(const Client& from, int64_t to) {
    return parts_.directory->MayStartContact(from, to);
}

}  // namespace Processor
