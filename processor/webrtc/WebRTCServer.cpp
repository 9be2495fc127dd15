#include "processor/webrtc/WebRTCServer.h"

namespace Processor {

WebRTCServer::Stats WebRTCServer::GetStats() const {
    return {};  // no gateway in this build
}

}  // namespace Processor
