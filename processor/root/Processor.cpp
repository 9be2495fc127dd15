/*
 * Ties the core's lifetime and start-up to CoreParts and answers a few settings queries from
 * there, apart from GetSecureEnabled, whose answer is fixed to true.
 */
#include "processor/root/Processor.h"

#include "processor/root/CoreParts.h"

namespace Processor {

Processor::Processor() : parts_(std::make_unique<CoreParts>(*this)) {}

Processor::~Processor() = default;

bool Processor::Run() { return parts_->Start(); }

bool Processor::GetNeedRestart() { return parts_->TakeRestartRequest(); }

bool Processor::GetSecureEnabled() const { return true; }

bool Processor::GetAllowRegisterOnClient() const {
    return parts_->Settings().allowRegisterOnClient;
}

bool Processor::GetDowngradeClients() const { return parts_->DowngradeClients(); }

}  // namespace Processor
