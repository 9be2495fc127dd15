#pragma once

namespace Processor {

// Media over WebSocket for clients that cannot send UDP. Owned by the core; the media
// handling arrives with the media subsystem.
class WSMServer {
public:
    WSMServer() = default;
    WSMServer(const WSMServer&) = delete;
    WSMServer& operator=(const WSMServer&) = delete;
};

}  // namespace Processor
