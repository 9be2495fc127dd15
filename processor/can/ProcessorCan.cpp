// The core's worker-node operations: the "/can" link, job submission with service tokens
// (CanServiceJobs), cancel and statistics.
#include "processor/Processor.h"
#include "processor/can/CanManager.h"
#include "processor/can/CanServiceJobs.h"

namespace Processor {

void Processor::CanOpen(Session session, std::string_view bearerToken) {
    can_->Open(session, bearerToken);
}

void Processor::CanMessage(Session session, std::string_view frame) {
    can_->Message(session, frame);
}

void Processor::CanClose(Session session) { can_->Close(session); }

std::string Processor::GetCanStats() { return can_->StatsJson(); }

std::string Processor::CancelCanJob(std::string_view body, int* status) {
    return can_->CancelJobJson(body, status);
}

std::string Processor::SubmitCanJob(std::string_view body, int* status) {
    return serviceJobs_->SubmitJob(body, status);
}

}  // namespace Processor
