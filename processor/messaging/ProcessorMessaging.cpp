// The core's messaging operations: the delivery of a batch, from a session or on a user's
// behalf (MessageDelivery, and what it asks of the core); history loads, the blob test channel
// and chat mutes.
#include <string>

#include "processor/Processor.h"
#include "processor/can/CanServiceJobs.h"
#include "processor/conference/ConferenceStatistics.h"
#include "processor/content/StoredContentAccess.h"
#include "processor/messaging/BlobManager.h"
#include "processor/messaging/ChatMutes.h"
#include "processor/messaging/IMManager.h"
#include "processor/messaging/MessageDelivery.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/UserList.h"
#include "proto/CmdDeliveryMessages.h"
#include "proto/CmdLoadBlobs.h"
#include "proto/CmdLoadMessages.h"

namespace Processor {

// A nested class, so that it may reach the core's stored content and statistics.
class Processor::DeliveryLink final : public DeliveryHooks {
public:
    explicit DeliveryLink(Processor& core) : core_(core) {}

    bool MayStartContact(const Client& from, int64_t to) override {
        return core_.MayStartContact(from, to);
    }
    uint32_t ConferenceGrants(int64_t clientId, std::string_view tag) const override {
        return core_.GetUsersConferenceGrants(clientId, tag);
    }
    int64_t ActiveConferenceSession(std::string_view tag) override {
        return core_.statistics_->GetActiveSessionId(tag);
    }
    void AttachStoredContentToMessage(const Proto::Message& message,
                                      uint32_t senderGrants) override {
        core_.AttachStoredContentToMessage(message, senderGrants);
    }
    void DeleteStoredContentForDeletedMessages(
        const Proto::DELIVERY_MESSAGES::Command& cmd) override {
        core_.DeleteStoredContentForDeletedMessages(cmd);
    }
    std::shared_ptr<void> ClaimLinks(const std::vector<Proto::Message>& messages) override {
        return core_.storedContent_->ClaimLinks(messages);
    }

private:
    Processor& core_;
};

void Processor::MakeDelivery() {
    deliveryLink_ = std::make_unique<DeliveryLink>(*this);
    delivery_ = std::make_unique<MessageDelivery>(
        MessageDelivery::Parts{*clients_, *conferences_, *users_, *messages_, *push_, mainDbPath_,
                               historyDbPath_, *deliveryLink_});
}

void Processor::DeliveryMessages(Session session, const Proto::DELIVERY_MESSAGES::Command& cmd) {
    delivery_->DeliverFromSession(session, cmd);
}

DeliveryResult Processor::DeliverMessagesAs(long userId,
                                            const Proto::DELIVERY_MESSAGES::Command& cmd) {
    return delivery_->DeliverAs(userId, cmd);
}

void Processor::LoadMessages(Session session, const Proto::LOAD_MESSAGES::Command& cmd) {
    messages_->LoadMessages(session, cmd);
}

void Processor::LoadBlobs(Session session, const Proto::LOAD_BLOBS::Command& cmd) {
    blobs_->LoadBlobs(session, cmd);
}

void Processor::UpdateChatMute(Session session, const nlohmann::json& request) {
    ChatMutes(*clients_, mainDbPath_).Update(session, request);
}

void Processor::SendChatMuteList(Session session) {
    ChatMutes(*clients_, mainDbPath_).SendList(session);
}

bool Processor::HandleClientDiagnosticCommand(Session session, std::string_view frame) {
    return serviceJobs_->HandleClientCommand(session, frame);
}

}  // namespace Processor
