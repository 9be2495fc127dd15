#pragma once

#include <memory>
#include <string>

class IWSSession;

namespace spdlog {
class logger;
}
namespace Proto {
// clang-format off
namespace PUSH_SUBSCRIPTION_UPDATE { struct Command; }
// clang-format on
}  // namespace Proto

namespace Processor {

class ClientContainer;

// The push subscriptions of logged-on users: one row per user and subscription key in
// main.db, the newest few kept per user. Made for one call; it holds references that must
// outlive it. Any I/O thread.
class PushSubscriptions {
public:
    PushSubscriptions(ClientContainer& clients, const std::string& mainDbPath);

    // Stores, replaces or clears the session's user's subscription; a session not logged on
    // (the front end has refused its commands until the logon) changes nothing, nor does an
    // endpoint that is not https with a host name or a failed write, each logged. A
    // subscription sent again unchanged writes nothing. The lines a session's updates make
    // share one budget of lines (Common::SourceLogThrottle) of that session.
    void Update(const std::shared_ptr<IWSSession>& session,
                const Proto::PUSH_SUBSCRIPTION_UPDATE::Command& cmd);

private:
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    ClientContainer& clients_;
    const std::string& mainDbPath_;
};

}  // namespace Processor
