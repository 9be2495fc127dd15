#include "processor/messaging/SessionRefusal.h"

#include <spdlog/spdlog.h>

#include "common/Logger.h"
#include "common/SourceLog.h"
#include "processor/IWSSession.h"
#include "processor/registry/ClientContainer.h"

namespace Processor {

bool LoggedOnOrRefused(const ClientContainer& clients, const std::shared_ptr<IWSSession>& session,
                       std::string_view what) {
    if (clients.GetId(session) != 0) return true;
    Common::LogFromSource(Common::SourceLogThrottle::Shared(), LogSource(session.get()),
                          *Common::GetLogger(Common::kErrorLogger), spdlog::level::err,
                          "{0} :: Request from unauthorized session [SECURITY ALERT!]", what);
    return false;
}

}  // namespace Processor
