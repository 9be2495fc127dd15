#pragma once

#include <memory>
#include <string_view>

class IWSSession;

namespace Processor {
class IProcessor;
}

// The step of a WebSocket read loop that turns one received message into one call of the core.
namespace Http {

// Hands one whole message to the core, on the connection's strand:
// - binary on a worker-node link: answers the "binary_not_supported" error through the session;
// - binary on a client session: WSBinary;
// - text on a worker-node link: CanMessage, unchanged;
// - text on a client session: the command number from the frame's first quoted name picks the
//   command record and the core operation; names without an operation of their own go to
//   HandleClientDiagnosticCommand.
// Never throws: a frame that fails to parse or an operation that throws is logged on "Error"
// (the payload preview has its credentials redacted) and the session stays open.
void dispatch_ws_message(Processor::IProcessor& core, const std::shared_ptr<IWSSession>& session,
                         std::string_view message, bool binary, bool is_can);

// The reply to a binary message on a worker-node link.
inline constexpr std::string_view kCanBinaryError =
    R"({"type":"error","code":"binary_not_supported","message":"CAN supports JSON text frames only"})";

}  // namespace Http
