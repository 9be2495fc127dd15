// The core's messaging operations: the delivery of a batch, from a session or on a user's
// behalf (MessageDelivery); history loads, the blob test channel, and the client diagnostics
// (chat mutes among them) that the worker-node jobs answer.
#include <string>

#include "processor/can/CanServiceJobs.h"
#include "processor/messaging/BlobManager.h"
#include "processor/messaging/IMManager.h"
#include "processor/messaging/MessageDelivery.h"
#include "processor/root/CoreParts.h"
#include "processor/root/Processor.h"
#include "proto/CmdDeliveryMessages.h"
#include "proto/CmdLoadBlobs.h"
#include "proto/CmdLoadMessages.h"

namespace Processor {

void Processor::DeliveryMessages(Session session, const Proto::DELIVERY_MESSAGES::Command& cmd) {
    parts_->Delivery().DeliverFromSession(session, cmd);
}

DeliveryReport Processor::DeliverMessagesAs(long userId,
                                            const Proto::DELIVERY_MESSAGES::Command& cmd) {
    return parts_->Delivery().DeliverAs(userId, cmd);
}

void Processor::LoadMessages(Session session, const Proto::LOAD_MESSAGES::Command& cmd) {
    parts_->Messages().LoadMessages(session, cmd);
}

void Processor::LoadBlobs(Session session, const Proto::LOAD_BLOBS::Command& cmd) {
    parts_->Blobs().LoadBlobs(session, cmd);
}

bool Processor::HandleClientDiagnosticCommand(Session session, std::string_view frame) {
    return parts_->ServiceJobs().HandleClientCommand(session, frame);
}

}  // namespace Processor
