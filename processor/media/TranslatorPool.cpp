#include "processor/media/TranslatorPool.h"

#include <spdlog/spdlog.h>

#include "common/Logger.h"

namespace Processor {

TranslatorPool::TranslatorPool() : error_(Common::GetLogger(Common::kErrorLogger)) {}

void TranslatorPool::Init(uint16_t count, uint16_t startPort, bool ipv6) {
    std::lock_guard lock(mutex_);
    count_ = 0;
    error_->warn(
        "TranslatorPool :: RTP relay is not available in this build (requested {0} "
        "ports from {1}, IPv6: {2})",
        count, startPort, ipv6 ? "Y" : "N");
}

uint16_t TranslatorPool::AddTranslation(uint32_t, uint32_t) { return 0; }

TranslatorPool::Receiver TranslatorPool::AddReceiver(uint32_t, uint32_t) { return {}; }

void TranslatorPool::DeleteReceiver(uint32_t, uint32_t) {}

void TranslatorPool::DeleteTranslation(uint32_t) {}

uint16_t TranslatorPool::GetCount() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace Processor
