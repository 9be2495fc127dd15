#pragma once

#include <memory>

#include "processor/webrtc/IWebRTCGateway.h"

namespace Processor {

class CanManager;

// The gateway that places browser endpoints on worker nodes of the role "rtc-translator" with
// the capability "rtc": each offer becomes an "rtc.endpoint.start" job, answered by the node or
// tried on the next node when the node refuses, fails or stays silent past [CAN]
// RtcOfferTimeoutMs; when every node failed the browser gets an empty answer and falls back to
// WebSocket media. Whatever finds no such node goes to `local` unchanged, and session changes
// always reach it too.
//
// The manager must outlive the gateway. The gateway installs the manager's node-closed handler
// and removes it at destruction; it runs one thread for offer deadlines.
std::unique_ptr<IWebRTCGateway> CreateCanRtcGateway(CanManager& manager,
                                                    std::unique_ptr<IWebRTCGateway> local);

}  // namespace Processor
