#pragma once

// What the areas ask of each other, answered over the core's parts: each call goes to the part
// that holds the answer. Made and owned by CoreParts, which outlives every area holding one.
#include "processor/conference/ConferenceHooks.h"
#include "processor/logon/LogonHooks.h"
#include "processor/messaging/MessageDelivery.h"

namespace Processor {

class CoreParts;

// A logon's and a logout's calls on the directory, the conferences, the chat mutes and the
// worker-node link.
class LogonLink final : public LogonHooks {
public:
    explicit LogonLink(CoreParts& parts) : parts_(parts) {}

    std::vector<Proto::Group> UserGroups(int64_t userId) override;
    void SendChangeContactState(int64_t userId, bool online) override;
    void RegisterSSOUser(std::string_view login, std::string_view name) override;
    void DisconnectFromConference(const Session& session) override;
    void FinishCallStats(const StayRows& rows) override;
    void CanClose(const Session& session) override;
    AnswerSettings GetAnswerSettings() override;
    void SendChatMuteList(const Session& session) override;
    void SendGroupList(const Session& session) override;
    void SendContactList(const Session& session,
                         const std::unordered_map<int64_t, std::string>& avatarHashes) override;
    void SendConferenceList(const Session& session) override;

private:
    CoreParts& parts_;
};

// A delivery's checks on the directory and the conferences, and its stored-content links.
class DeliveryLink final : public DeliveryHooks {
public:
    explicit DeliveryLink(CoreParts& parts) : parts_(parts) {}

    bool MayStartContact(const Client& from, int64_t to) override;
    uint32_t ConferenceGrants(int64_t clientId, std::string_view tag) const override;
    int64_t ActiveConferenceSession(std::string_view tag) override;
    bool AttachStoredContentToMessage(const Proto::Message& message,
                                      uint32_t senderGrants) override;
    DeletedLinks StoredContentOfDeletedMessages(
        const Proto::DELIVERY_MESSAGES::Command& cmd) override;
    void DeleteStoredContentOfDeletedMessages(const DeletedLinks& links) override;
    std::shared_ptr<void> ClaimLinks(const std::vector<Proto::Message>& messages) override;

private:
    CoreParts& parts_;
};

// The conferences' calls on the logons, the directory and the stores kept under a tag.
class ConferenceLink final : public ConferenceHooks {
public:
    explicit ConferenceLink(CoreParts& parts) : parts_(parts) {}

    void CleanupExpiredStaleCommandSessions() override;
    bool MoveConferenceState(std::string_view from, std::string_view to) override;
    bool MayStartContact(const Client& from, int64_t to) override;
    std::vector<int64_t> MayStartContacts(const Client& from,
                                          const std::vector<int64_t>& to) override;

private:
    CoreParts& parts_;
};

}  // namespace Processor
