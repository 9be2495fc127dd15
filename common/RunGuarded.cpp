#include "common/RunGuarded.h"

#include <spdlog/spdlog.h>

#include "common/Logger.h"

namespace Common::Detail {

void LogGuardedFailure(std::string_view name, const char* what) noexcept {
    try {
        GetLogger(kErrorLogger)->error("{0} failed: {1}", name, what ? what : "unknown exception");
    } catch (...) {
        // Logging itself failed (no memory): nothing is left to report it with.
    }
}

void LogGuardedThreadEnd(std::string_view name, const char* what) noexcept {
    try {
        GetLogger(kErrorLogger)->error("{0} ended: {1}", name, what ? what : "unknown exception");
    } catch (...) {
        // As above.
    }
}

}  // namespace Common::Detail
