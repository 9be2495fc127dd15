// The core's worker-node operations: the "/can" link, job submission with service tokens
// (CanServiceJobs), cancel and statistics.
#include "processor/Processor.h"
#include "processor/can/CanManager.h"
#include "processor/can/CanServiceJobs.h"
#include "processor/core/CoreParts.h"

namespace Processor {

void Processor::CanOpen(Session session, std::string_view bearerToken) {
    parts_->can->Open(session, bearerToken);
}

void Processor::CanMessage(Session session, std::string_view frame) {
    parts_->can->Message(session, frame);
}

void Processor::CanClose(Session session) { parts_->can->Close(session); }

std::string Processor::GetCanStats() { return parts_->can->StatsJson(); }

std::string Processor::CancelCanJob(std::string_view body, int* status) {
    return parts_->can->CancelJobJson(body, status);
}

std::string Processor::SubmitCanJob(std::string_view body, int* status) {
    return parts_->serviceJobs->SubmitJob(body, status);
}

}  // namespace Processor
