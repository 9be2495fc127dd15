// WebRTC signalling of client sessions: offers and candidates handed to the gateway, the list of
// worker nodes that can serve WebRTC, and the relay's counters.
//
// An offer that names a capture device is bound to the relay by the server alone: the device id
// must be one the server placed on the relay for this session (a publish) or one of the
// session's conference that it may see or hear (a subscribe), and the relay port and SSRCs come
// from the pool and the registry, whatever the client wrote.
#include "processor/webrtc/WebRTCSignalling.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "common/Logger.h"
#include "processor/can/CanManager.h"
#include "processor/media/Media.h"
#include "processor/media/TranslatorPool.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/webrtc/WebRTCServer.h"
#include "proto/CmdDeviceDisconnect.h"
#include "proto/CmdWebRTC.h"
#include "proto/MediaTypes.h"
#include "translator/Proof.h"

namespace Processor {

namespace {

using Proto::DeviceType;

// Receiver SSRCs one session may hold before its subscribe offers are refused: every
// subscribing offer (a renegotiation too) takes one, given back when its peer ends.
constexpr size_t kMaxSessionReceivers = 1024;

// The scopes a client may offer, and what each binds to the relay.
struct ScopeRule {
    std::string_view scope;
    bool subscribe;
    bool audio;
};
constexpr ScopeRule kScopes[] = {{"audio", false, true},
                                 {"video", false, false},
                                 {"audio-subscribe", true, true},
                                 {"video-subscribe", true, false}};

const ScopeRule* FindScope(std::string_view scope) {
    for (const ScopeRule& r : kScopes) {
        if (r.scope == scope) return &r;
    }
    return nullptr;
}

bool KindFits(bool audio, DeviceType type) {
    return audio ? type == DeviceType::Microphone
                 : type == DeviceType::Camera || type == DeviceType::Demonstration;
}

std::string EmptyAnswer(const Proto::WEBRTC_OFFER::Command& offer) {
    return Proto::WEBRTC_ANSWER::Command(offer.peer_id, offer.conference_tag, offer.scope,
                                         offer.rtc_node_id, "", offer.endpoint_id)
        .Serialize();
}

std::mt19937& RouteShuffler() {
    thread_local std::mt19937 engine{std::random_device("default")()};
    return engine;
}

}  // namespace

WebRTCSignalling::WebRTCSignalling(const Parts& parts)
    : system_(Common::GetLogger(Common::kSystemLogger)),
      error_(Common::GetLogger(Common::kErrorLogger)),
      clients_(parts.clients),
      conferences_(parts.conferences),
      media_(parts.media),
      webrtcServer_(parts.webrtc),
      can_(parts.can) {}

void WebRTCSignalling::WebRTCOffer(const Session& session,
                                   const Proto::WEBRTC_OFFER::Command& cmd) {
    const int64_t id = clients_.GetId(session);
    // Refused before the logon by the front end, with a line of its own; logged off since here.
    if (id == 0) return;
    if (!webrtcServer_) {
        error_->error("Processor::WebRTCOffer :: WebRTC server is not initialized");
        return;
    }
    const ScopeRule* rule = FindScope(cmd.scope);
    if (!rule) {
        media_.LogMediaRefusal(session, "WebRTCOffer", "unknown scope", id, cmd.device_id);
        session->write(EmptyAnswer(cmd));
        return;
    }
    // A peer offered again ends first, so that what it holds (its receiver among the viewer's
    // bounded receivers of the device) is given back before the new offer is bound.
    webrtcServer_->EndPeer(session, cmd);
    // Whatever the client named, the relay binding is the server's own.
    Proto::WEBRTC_OFFER::Command offer = cmd;
    offer.author_ssrc = offer.receiver_ssrc = 0;
    offer.port = 0;
    if (cmd.device_id != 0) {
        const std::string tag = conferences_.GetConnectedClientConferenceTag(session);
        const bool bound = rule->subscribe
                               ? BindWebRTCSubscribe(session, id, rule->audio, tag, offer)
                               : BindWebRTCPublish(session, id, rule->audio, tag, offer);
        if (!bound) return;
    }
    // The bridge proves the bound SSRC to the relay with a key of its own, good for the one
    // address it sends from.
    const uint32_t bound = offer.receiver_ssrc != 0 ? offer.receiver_ssrc : offer.author_ssrc;
    // A subscribing peer's receiver lives as long as the peer: the gateway tells its end.
    IWebRTCGateway::PeerEnded ended;
    if (offer.receiver_ssrc != 0) {
        ended = [&media = media_, device = offer.device_id, ssrc = offer.receiver_ssrc](
                    const Session& holder) { media.ReleaseReceiver(holder, device, ssrc); };
    }
    webrtcServer_->HandleOffer(
        session, offer,
        bound == 0 ? std::string() : media_.Translators().IssueProofKey(offer.device_id, bound),
        std::move(ended));
}

bool WebRTCSignalling::BindWebRTCPublish(const Session& session, int64_t id, bool audio,
                                         const std::string& tag,
                                         Proto::WEBRTC_OFFER::Command& offer) {
    const auto devices = clients_.GetDevices(session);
    const auto own = devices.find(static_cast<int32_t>(offer.device_id));
    const TranslatorPool::Receiver placed = own != devices.end() &&
                                                    KindFits(audio, own->second.type) &&
                                                    (tag.empty() || tag == offer.conference_tag)
                                                ? media_.Translators().Find(offer.device_id)
                                                : TranslatorPool::Receiver{};
    if (placed.port == 0) {
        media_.LogMediaRefusal(session, "WebRTCOffer", "not a published device of this session", id,
                               offer.device_id);
        session->write(EmptyAnswer(offer));
        return false;
    }
    offer.author_ssrc = placed.authorSsrc;
    offer.port = placed.port;
    return true;
}

bool WebRTCSignalling::BindWebRTCSubscribe(const Session& session, int64_t id, bool audio,
                                           const std::string& tag,
                                           Proto::WEBRTC_OFFER::Command& offer) {
    DeviceType type = DeviceType::Undefined;
    TranslatorPool::Receiver placed;
    uint32_t receiverSsrc = 0;
    Session owner;
    if (clients_.GetSSRCs(session).size() >= kMaxSessionReceivers) {
        media_.LogMediaRefusal(session, "WebRTCOffer", "too many receivers", id, offer.device_id);
        session->write(EmptyAnswer(offer));
        return false;
    }
    if (tag == offer.conference_tag &&
        (owner = media_.FindVisibleDeviceOwner(session, offer.device_id, type)) &&
        KindFits(audio, type)) {
        // A receiver SSRC of its own for each subscribing peer, proven by this session's proof,
        // recorded in its list, and dropped when the peer ends or the session logs out.
        receiverSsrc = media_.NextSsrc();
        placed =
            media_.PlaceReceiver(session, offer.device_id, receiverSsrc, session, "WebRTCOffer");
    }
    if (placed.full || placed.viewerFull || placed.gone) {
        session->write(EmptyAnswer(offer));
        return false;
    }
    if (placed.port == 0) {
        bool held = false;
        for (const Client& c : clients_.GetClients()) {
            if (c.devices.Devices().count(static_cast<int32_t>(offer.device_id)) != 0) held = true;
        }
        if (held) {
            media_.LogMediaRefusal(session, "WebRTCOffer", "not a visible device of the conference",
                                   id, offer.device_id);
        } else {
            error_->warn(
                "Processor::WebRTCOffer :: rejecting stale subscribe offer (device_id: {}, "
                "peer_id: {}, scope: {})",
                offer.device_id, offer.peer_id, offer.scope);
        }
        session->write(Proto::DEVICE_DISCONNECT::Command(DeviceType::Undefined, offer.device_id, 0)
                           .Serialize());
        session->write(EmptyAnswer(offer));
        return false;
    }
    if (!media_.KeepSubscription(owner, session, offer.device_id, receiverSsrc)) {
        session->write(EmptyAnswer(offer));
        return false;
    }
    offer.author_ssrc = placed.authorSsrc;
    offer.receiver_ssrc = receiverSsrc;
    offer.port = placed.port;
    return true;
}

void WebRTCSignalling::WebRTCIceCandidate(const Session& session,
                                          const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd) {
    // Refused before the logon by the front end, with a line of its own; logged off since here.
    if (clients_.GetId(session) == 0) return;
    if (!webrtcServer_) {
        error_->error("Processor::WebRTCIceCandidate :: WebRTC server is not initialized");
        return;
    }
    webrtcServer_->HandleIceCandidate(session, cmd);
}

void WebRTCSignalling::WebRTCRoutes(const Session& session) {
    // Refused before the logon by the front end, with a line of its own; logged off since here.
    if (clients_.GetId(session) == 0) return;
    session->write(BuildWebRTCRoutesMessage().dump());
}

nlohmann::json WebRTCSignalling::BuildWebRTCRoutesMessage() const {
    nlohmann::json routes = nlohmann::json::array();
    if (can_) {
        auto nodes = can_->ListNodes("rtc-translator", "rtc");
        std::shuffle(nodes.begin(), nodes.end(), RouteShuffler());
        for (const auto& n : nodes) {
            routes.push_back({{"rtc_node_id", n.node_id},
                              {"role", n.role},
                              {"version", n.version},
                              {"capabilities", n.capabilities},
                              {"messages_in", n.messages_in},
                              {"events_in", n.events_in}});
        }
    }
    return {{"webrtc_routes", {{"routes", std::move(routes)}}}};
}

void WebRTCSignalling::NotifyWSMClientsWebRTCRoutesAvailable(
    const std::string& nodeId, const std::string& role,
    const std::vector<std::string>& capabilities) {
    if (role != "rtc-translator" ||
        std::find(capabilities.begin(), capabilities.end(), "rtc") == capabilities.end()) {
        return;
    }
    const std::string text = BuildWebRTCRoutesMessage().dump();
    std::set<int64_t> users;
    for (const Client& c : clients_.GetClients()) {
        if (c.id > 0 && c.connection_type == ConnectionType::ctMedia) users.insert(c.id);
    }
    size_t writes = 0;
    for (int64_t user : users) {
        for (const Session& s : clients_.GetCommandSessions(user)) {
            if (conferences_.GetConnectedClientConferenceTag(s).empty()) continue;
            s->write(std::string(text));
            ++writes;
        }
    }
    system_->info(
        "RTC node registered; pushed routes to WSM clients (node_id: {}, clients: {}, sessions: "
        "{})",
        nodeId, users.size(), writes);
}

}  // namespace Processor
