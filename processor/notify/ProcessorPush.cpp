// The core's push subscription command: PushSubscriptions stores it.
#include "processor/Processor.h"
#include "processor/core/CoreParts.h"
#include "processor/notify/PushSubscriptions.h"

namespace Processor {

void Processor::PushSubscriptionUpdate(Session session,
                                       const Proto::PUSH_SUBSCRIPTION_UPDATE::Command& cmd) {
    PushSubscriptions(*parts_->clients, parts_->mainDbPath).Update(session, cmd);
}

}  // namespace Processor
