#include "processor/Processor.h"

#include <spdlog/spdlog.h>

#include "common/Logger.h"

namespace Processor {

Processor::Processor()
    : system_(Common::GetLogger(Common::kSystemLogger)),
      error_(Common::GetLogger(Common::kErrorLogger)) {}

Processor::~Processor() = default;

bool Processor::Run() {
    system_->info("Processor :: started");
    return true;
}

bool Processor::GetNeedRestart() { return needRestart_.exchange(false); }

bool Processor::GetSecureEnabled() const { return true; }

bool Processor::GetAllowRegisterOnClient() const { return allowRegisterOnClient_; }

}  // namespace Processor
