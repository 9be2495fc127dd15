// The core's worker-node operations: the "/can" link, job submission with service tokens
// (CanServiceJobs), cancel and statistics.
#include "processor/can/CanManager.h"
#include "processor/can/CanServiceJobs.h"
#include "processor/root/CoreParts.h"
#include "processor/root/Processor.h"

namespace Processor {

void Processor::CanOpen(Session session, std::string_view bearerToken) {
    parts_->Can().Open(session, bearerToken);
}

void Processor::CanMessage(Session session, std::string_view frame) {
    parts_->Can().Message(session, frame);
}

void Processor::CanClose(Session session) { parts_->Can().Close(session); }

std::string Processor::GetCanStats() { return parts_->Can().StatsJson(); }

std::string Processor::CancelCanJob(std::string_view body, int* status) {
    return parts_->Can().CancelJobJson(body, status);
}

std::string Processor::SubmitCanJob(std::string_view body, int* status) {
    return parts_->ServiceJobs().SubmitJob(body, status);
}

}  // namespace Processor
