#pragma once

#include <memory>

#include "processor/webrtc/IWebRTCGateway.h"

namespace RTC {
class ILibDataChannelBridge;
}

namespace Processor {

// The gateway that terminates WebRTC in this process, through the media bridge it creates (with
// the bridge's threads running).
std::unique_ptr<IWebRTCGateway> CreateLibDataChannelGateway();
// The same over a given bridge; null gives a gateway on which every operation does nothing.
std::unique_ptr<IWebRTCGateway> CreateLibDataChannelGateway(
    std::unique_ptr<RTC::ILibDataChannelBridge> bridge);

}  // namespace Processor
