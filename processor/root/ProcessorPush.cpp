// The core's push subscription command: PushSubscriptions stores it.
#include "processor/notify/PushSubscriptions.h"
#include "processor/root/CoreParts.h"
#include "processor/root/Processor.h"

namespace Processor {

void Processor::PushSubscriptionUpdate(Session session,
                                       const Proto::PUSH_SUBSCRIPTION_UPDATE::Command& cmd) {
    parts_->Subscriptions().Update(session, cmd);
}

}  // namespace Processor
