/*
 * Ties the parse errors of a thread to a connection's throttle through one thread-local pointer:
 * constructing a scope makes it current and destroying it puts the previous value back.
 */
#include "proto/ParseErrorScope.h"

#include <spdlog/spdlog.h>

#include "common/LogThrottle.h"
#include "common/Logger.h"
#include "common/SourceLogThrottle.h"

namespace Proto {

namespace {
thread_local ParseErrorScope* tCurrent = nullptr;
}

ParseErrorScope::ParseErrorScope(Common::LogThrottle& throttle)
    : throttle_(&throttle), previous_(tCurrent) {
    tCurrent = this;
}

ParseErrorScope::ParseErrorScope(Common::SourceLogThrottle& throttle, uint64_t source)
    : sourceThrottle_(&throttle), source_(source), previous_(tCurrent) {
    tCurrent = this;
}

ParseErrorScope::~ParseErrorScope() { tCurrent = previous_; }

bool ParseErrorLineAllowed() {
    ParseErrorScope* scope = tCurrent;
    if (scope == nullptr) return true;
    // Set before the throttle is asked, so failed() reports the error even when its line is held
    // back.
    scope->failed_ = true;
    uint64_t suppressed = 0;
    // Each constructor sets one of the two pointers, so a null throttle_ means that
    // sourceThrottle_ is there.
    const bool allowed = scope->throttle_ ? scope->throttle_->Allow(suppressed)
                                          : scope->sourceThrottle_->Allow(scope->source_, suppressed);
    if (!allowed) return false;
    if (suppressed > 0) {
        Common::GetLogger(Common::kErrorLogger)
            ->warn("proto :: {0} parse errors of this connection were not logged", suppressed);
    }
    return true;
}

}  // namespace Proto
