#pragma once

#include <cstdint>

namespace Processor {

class CanManager;

// Browser media over WebRTC, bridged to the relay through a gateway chosen by configuration.
// Owned by the core, which it must not outlive. The gateways arrive with the WebRTC media
// subsystem; without one every count is 0.
class WebRTCServer {
public:
    struct Stats {
        uint32_t peers = 0;
        uint32_t publishers = 0;
        uint32_t subscribers = 0;
        uint32_t audio_peers = 0;
        uint32_t video_peers = 0;
        uint32_t conferences = 0;
    };

    explicit WebRTCServer(CanManager* canManager) : canManager_(canManager) {}
    WebRTCServer(const WebRTCServer&) = delete;
    WebRTCServer& operator=(const WebRTCServer&) = delete;

    // Peers, publishers, subscribers, audio peers, video peers, conferences.
    Stats GetStats() const;

private:
    CanManager* canManager_;
};

}  // namespace Processor
