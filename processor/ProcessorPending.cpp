// Operations of the core whose subsystems are not built yet: each logs that it is not
// available and answers an empty or refused result, never a success.
#include <spdlog/spdlog.h>

#include <mutex>
#include <set>
#include <string>

#include "processor/Processor.h"

namespace Processor {

void Processor::NotAvailable(const char* operation) const {
    static std::mutex mutex;
    static std::set<std::string> reported;  // guarded by mutex
    {
        std::lock_guard lock(mutex);
        if (!reported.insert(operation).second) return;
    }
    error_->warn("Processor :: {0} is not available in this build", operation);
}

}  // namespace Processor
