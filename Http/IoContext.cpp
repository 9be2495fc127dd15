#include "Http/IoContext.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "common/Logger.h"

namespace Http {

void IoContext::Run() {
    // The same thread may run the context again (after an exception escaped a handler).
    std::thread::id first{};
    const auto me = std::this_thread::get_id();
    if (!runner_.compare_exchange_strong(first, me) && first != me) {
        Common::GetLogger(Common::kErrorLogger)
            ->critical("An I/O context of the front end was run by a second thread; its "
                       "connections have no strand and must stay on one thread");
        std::abort();
    }
    run();
}

}  // namespace Http
