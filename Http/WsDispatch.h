#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

class IWSSession;

namespace Processor {
class IProcessor;
}

// The step of a WebSocket read loop that turns one received message into one call of the core.
namespace Http {

// What a connection keeps across its messages for the dispatcher. Touched on its I/O thread only.
struct ws_input_guard {
    // The peer's address as a log source (LogSource; 0 until the first failed frame): error
    // lines about its frames share the budget of every line its address triggers, and its
    // malformed frames are counted per address, so a reconnect starts neither afresh.
    std::uint64_t source = 0;
    // Whether the session has logged on (IWSSession::logged_on), as the session saw it before
    // this message. Until then only the steps of a logon reach the core.
    bool logged_on = false;
};

inline constexpr std::uint32_t kMalformedPerFailure = 10;

// Hands one whole message to the core, on the connection's I/O thread:
// - binary on a worker-node link: answers the "binary_not_supported" error through the session;
// - binary on a client session: WSBinary;
// - text on a worker-node link: CanMessage, unchanged;
// - text on a client session: the command number from the frame's first quoted name picks the
//   command record and the core operation; names without an operation of their own go to
//   HandleClientDiagnosticCommand.
// Never throws: a frame that fails to parse or an operation that throws is logged on "Error"
// (the payload preview is short, escaped and has its credentials redacted) and the session
// stays open. With a guard, those lines are rate-limited per address and malformed
// frames count toward the ban of its address; a session whose address gets banned is closed.
// With a guard whose session has not logged on, a client session's message reaches the core
// only when it is a step of a logon (allowed_before_logon); any other is refused unread: one
// line within the address's budget, and counted as a malformed frame.
void dispatch_ws_message(Processor::IProcessor& core, const std::shared_ptr<IWSSession>& session,
                         std::string_view message, bool binary, bool is_can,
                         ws_input_guard* guard = nullptr);

// Whether a client frame of this command number may reach the core before its session has
// logged on: the logon, the single sign-on steps, and the client's own end of the session (which
// also ends a logon still under way).
bool allowed_before_logon(std::uint32_t command_type);

// The session's other calls into the core: a worker-node link was opened (bearer_token: empty
// when none), and the session ended. Never throw: what the core throws is logged on "Error" with
// the peer ("ip:port").
void open_can_link(Processor::IProcessor& core, const std::shared_ptr<IWSSession>& session,
                   std::string_view bearer_token, std::string_view peer);
void logout_ws_session(Processor::IProcessor& core, const std::shared_ptr<IWSSession>& session,
                       std::string_view peer);

// The reply to a binary message on a worker-node link.
inline constexpr std::string_view kCanBinaryError =
    R"({"type":"error","code":"binary_not_supported","message":"CAN supports JSON text frames only"})";

}  // namespace Http
