#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

class IWSSession;

namespace spdlog {
class logger;
}
namespace Proto {
// clang-format off
namespace WEBRTC_OFFER { struct Command; }
namespace WEBRTC_ICE_CANDIDATE { struct Command; }
// clang-format on
}  // namespace Proto

namespace Processor {

class ClientContainer;
class ConferenceContainer;
class Media;
class WebRTCServer;
class CanManager;

// WebRTC signalling of client sessions: offers and candidates handed to the media bridge, and
// the list of worker nodes that can serve WebRTC. An offer that names a capture device is bound
// to the relay by the server alone, through the media area. Owned by the core, which it must not
// outlive; it keeps references to the core's registries, the media area, the bridge and the
// worker-node manager.
//
// Every operation may run on any I/O thread (the routes notice on the worker-node link's); no
// lock is held while sending.
class WebRTCSignalling {
public:
    using Session = std::shared_ptr<IWSSession>;

    // What it works with; the bridge and the worker-node manager may be absent (null).
    struct Parts {
        ClientContainer& clients;
        ConferenceContainer& conferences;
        Media& media;
        WebRTCServer* webrtc;
        CanManager* can;
    };
    explicit WebRTCSignalling(const Parts& parts);
    WebRTCSignalling(const WebRTCSignalling&) = delete;
    WebRTCSignalling& operator=(const WebRTCSignalling&) = delete;

    // The client commands (the IProcessor operations of the same names).
    void WebRTCOffer(const Session& session, const Proto::WEBRTC_OFFER::Command& cmd);
    void WebRTCIceCandidate(const Session& session,
                            const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd);
    void WebRTCRoutes(const Session& session);
    // A worker node has registered: when it serves WebRTC, every command session in a
    // conference of a user with a WebSocket media channel is sent the routes anew.
    void NotifyWSMClientsWebRTCRoutesAvailable(const std::string& nodeId, const std::string& role,
                                               const std::vector<std::string>& capabilities);

private:
    // A device-bound offer's relay binding from the pool and the registry; false when refused
    // (the client has then been answered).
    bool BindWebRTCPublish(const Session& session, int64_t id, bool audio, const std::string& tag,
                           Proto::WEBRTC_OFFER::Command& offer);
    bool BindWebRTCSubscribe(const Session& session, int64_t id, bool audio, const std::string& tag,
                             Proto::WEBRTC_OFFER::Command& offer);
    // {"webrtc_routes":{"routes":[...]}}: the worker nodes that serve WebRTC, shuffled.
    nlohmann::json BuildWebRTCRoutesMessage() const;

    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    ClientContainer& clients_;
    ConferenceContainer& conferences_;
    Media& media_;
    WebRTCServer* const webrtcServer_;
    CanManager* const can_;
};

}  // namespace Processor
