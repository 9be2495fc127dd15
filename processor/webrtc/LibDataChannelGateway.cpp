// The local WebRTC gateway: client signalling turned into bridge offers and candidates, and the
// bridge's answers, candidates and notices written back to the client's session.
//
// Each client session gets a route, shared by the route table and the callbacks of every offer
// made through it. A stale restore files the same route under the new session, so the bridge's
// peers report to whichever connection the client has now. Peers are offered under an owner
// name the gateway gives each session once (a counter, never the session's address, which a
// later session may reuse), and ended by those names when the client's last session ends.
#include "processor/webrtc/LibDataChannelGateway.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/Logger.h"
#include "processor/IWSSession.h"
#include "proto/CmdWebRTC.h"
#include "rtc/bridge/ILibDataChannelBridge.h"

namespace Processor {

namespace {

// Live peers one route may have at once; offers for further new peers are refused.
constexpr size_t kMaxPeersPerRoute = 256;
constexpr const char* kGatheringFailure = "Failed to gather local ICE candidates";

class PeerEnd;

// The owner name a live peer of the route was offered under, which offer made it, and its end
// (held by the bridge's callbacks while the peer lives).
struct PeerSlot {
    std::string owner;
    uint64_t offer = 0;
    std::weak_ptr<PeerEnd> end;
};

struct SessionRoute {
    mutable std::mutex mutex;
    std::shared_ptr<IWSSession> session;              // guarded by mutex
    std::unordered_set<std::string> owners;           // guarded by mutex
    std::unordered_map<std::string, PeerSlot> peers;  // guarded by mutex; by PeerRouteKey

    std::shared_ptr<IWSSession> Current() const {
        std::lock_guard lock(mutex);
        return session;
    }
    // To the session that holds the route now, outside the lock.
    void Write(std::string text) const {
        if (auto target = Current()) target->write(std::move(text));
    }
    // The peer the offer made has ended: its slot goes, unless a later offer holds it now.
    void Forget(const std::string& key, uint64_t offer) {
        std::lock_guard lock(mutex);
        if (auto it = peers.find(key); it != peers.end() && it->second.offer == offer) {
            peers.erase(it);
        }
    }
};
using RoutePtr = std::shared_ptr<SessionRoute>;

// The end of one offer's peer, told once to the offer's PeerEnded and to the route.
class PeerEnd {
public:
    PeerEnd(RoutePtr route, std::string key, uint64_t offer, IWebRTCGateway::PeerEnded ended)
        : route_(std::move(route)), key_(std::move(key)), offer_(offer), ended_(std::move(ended)) {}

    uint64_t Offer() const { return offer_; }

    void operator()() {
        if (done_.exchange(true)) return;
        route_->Forget(key_, offer_);
        if (!ended_) return;
        if (auto session = route_->Current()) ended_(session);
    }

private:
    const RoutePtr route_;
    const std::string key_;
    const uint64_t offer_;
    const IWebRTCGateway::PeerEnded ended_;
    std::atomic<bool> done_{false};
};
using PeerEndPtr = std::shared_ptr<PeerEnd>;

std::string PeerRouteKey(const Proto::WebRTCRoute& r) {
    return r.peer_id + '\n' + r.conference_tag + '\n' + r.scope;
}

RTC::BridgeCallbacks MakeBridgeCallbacks(const RoutePtr& route,
                                         const Proto::WEBRTC_OFFER::Command& offer,
                                         const PeerEndPtr& end) {
    RTC::BridgeCallbacks cb;
    cb.on_answer = [route, node = offer.rtc_node_id,
                    endpoint = offer.endpoint_id](const RTC::Answer& a) {
        if (!route) return;
        route->Write(Proto::WEBRTC_ANSWER::Command(a.peer_id, a.conference_tag, a.scope, node,
                                                   a.sdp, endpoint)
                         .Serialize());
    };
    cb.on_local_candidate = [route, node = offer.rtc_node_id,
                             endpoint = offer.endpoint_id](const RTC::LocalIceCandidate& c) {
        if (!route) return;
        route->Write(Proto::WEBRTC_ICE_CANDIDATE::Command(c.peer_id, c.conference_tag, c.scope,
                                                          node, c.candidate, c.sdp_mid,
                                                          c.sdp_mline_index, endpoint)
                         .Serialize());
    };
    cb.on_peer_state = [route, offer, end](std::string_view peerKey, int state) {
        (*end)();
        // Only a lost publisher matters to the client: it announces its device again.
        if (!route || (offer.scope != "audio" && offer.scope != "video")) return;
        nlohmann::json body = {{"peer_key", std::string(peerKey)},
                               {"peer_id", offer.peer_id},
                               {"conference_tag", offer.conference_tag},
                               {"scope", offer.scope},
                               {"rtc_node_id", offer.rtc_node_id},
                               {"endpoint_id", offer.endpoint_id},
                               {"device_id", offer.device_id},
                               {"author_ssrc", offer.author_ssrc},
                               {"port", offer.port},
                               {"state", state}};
        route->Write(nlohmann::json{{"webrtc_publish_lost", std::move(body)}}.dump());
    };
    cb.on_video_profile_request = [route](const RTC::VideoCodecProfileRequest& r) {
        if (!route) return;
        nlohmann::json body = {{"peer_key", r.peer_key},
                               {"conference_tag", r.conference_tag},
                               {"device_id", r.device_id},
                               {"author_ssrc", r.author_ssrc},
                               {"profile_level_id", r.profile_level_id},
                               {"packetization_mode", r.packetization_mode},
                               {"fmtp", r.fmtp}};
        route->Write(nlohmann::json{{"webrtc_video_profile_required", std::move(body)}}.dump());
    };
    return cb;
}

class LibDataChannelGateway final : public IWebRTCGateway {
public:
    explicit LibDataChannelGateway(std::unique_ptr<RTC::ILibDataChannelBridge> bridge)
        : bridge_(std::move(bridge)),
          system_(Common::GetLogger(Common::kSystemLogger)),
          error_(Common::GetLogger(Common::kErrorLogger)) {}

    ~LibDataChannelGateway() override {
        // The routes go before the bridge; the bridge's own end reports its last peers through
        // the callbacks, which hold their routes themselves.
        std::lock_guard lock(mutex_);
        routes_.clear();
    }

    bool Available() const override { return bridge_ && bridge_->Available(); }

    WebRTCGatewayStats GetStats() const override {
        if (!bridge_) return {};
        const RTC::BridgeStats s = bridge_->GetBridgeStats();
        return {s.peers, s.publishers, s.subscribers, s.audio_peers, s.video_peers, s.conferences};
    }

    void HandleOffer(std::shared_ptr<IWSSession> session, const Proto::WEBRTC_OFFER::Command& offer,
                     std::string_view proofKey, PeerEnded ended) override {
        if (!session || !bridge_) {
            if (session && ended) ended(session);
            return;
        }
        PeerEndPtr end;
        try {
            const Binding binding = Lookup(session);
            const std::string key = PeerRouteKey(offer);
            end = std::make_shared<PeerEnd>(binding.route, key, nextOffer_.fetch_add(1) + 1,
                                            std::move(ended));
            size_t refusedAt = 0;
            {
                std::lock_guard lock(binding.route->mutex);
                auto& peers = binding.route->peers;
                if (peers.size() >= kMaxPeersPerRoute && peers.count(key) == 0) {
                    refusedAt = peers.size();
                } else {
                    binding.route->owners.insert(binding.owner);
                    peers[key] = PeerSlot{binding.owner, end->Offer(), end};
                }
            }
            if (refusedAt != 0) {
                error_->warn(
                    "WebRTC offer refused, too many peers on one session (peer_id: {}, owner: {}, "
                    "peers: {})",
                    offer.peer_id, binding.owner, refusedAt);
                (*end)();
                return;
            }
            RTC::Offer o;
            o.owner = binding.owner;
            o.peer_id = offer.peer_id;
            o.conference_tag = offer.conference_tag;
            o.scope = offer.scope;
            o.sdp = offer.sdp;
            o.device_id = offer.device_id;
            o.author_ssrc = offer.author_ssrc;
            o.receiver_ssrc = offer.receiver_ssrc;
            o.translator_port = offer.port;
            o.translator_host = "127.0.0.1";
            o.proof_key = std::string(proofKey);
            if (!bridge_->HandleBridgeOffer(o, MakeBridgeCallbacks(binding.route, offer, end))) {
                (*end)();
            }
        } catch (const std::exception& e) {
            error_->error(
                "WebRTC offer handling failed (peer_id: {}, conference: {}, scope: {}, error: {})",
                offer.peer_id, offer.conference_tag, offer.scope, e.what());
            if (std::string_view(e.what()).find(kGatheringFailure) != std::string_view::npos) {
                error_->error(
                    "WebRTC ICE gathering failed before local candidates were produced. Check "
                    "that [WebRTC] PortRangeBegin/PortRangeEnd has enough free UDP ports and that "
                    "the same UDP range is open in firewall/NAT.");
            }
            if (end) {
                (*end)();
            } else if (ended) {
                ended(session);
            }
        }
    }

    void EndPeer(std::shared_ptr<IWSSession> session, const Proto::WebRTCRoute& peer) override {
        if (!session || !bridge_) return;
        RoutePtr route;
        {
            std::lock_guard lock(mutex_);
            const auto it = routes_.find(session.get());
            if (it == routes_.end() || !Current(it->second, session)) return;
            route = it->second.route;
        }
        PeerSlot slot;
        {
            std::lock_guard lock(route->mutex);
            const auto it = route->peers.find(PeerRouteKey(peer));
            if (it == route->peers.end()) return;
            slot = std::move(it->second);
            route->peers.erase(it);
        }
        // What the peer holds is given back now; the bridge closes it in the background.
        if (const PeerEndPtr end = slot.end.lock()) (*end)();
        bridge_->EndPeer(slot.owner, peer.peer_id, peer.conference_tag, peer.scope);
    }

    void HandleIceCandidate(std::shared_ptr<IWSSession> session,
                            const Proto::WEBRTC_ICE_CANDIDATE::Command& candidate) override {
        if (!session || !bridge_) return;
        system_->trace(
            "WebRTC ICE candidate received (peer_id: {}, scope: {}, candidate_size: {}, "
            "candidate: {})",
            candidate.peer_id, candidate.scope, candidate.candidate.size(), candidate.candidate);
        const Binding binding = Lookup(session);
        std::string owner = binding.owner;
        {
            std::lock_guard lock(binding.route->mutex);
            const auto& peers = binding.route->peers;
            if (auto it = peers.find(PeerRouteKey(candidate)); it != peers.end())
                owner = it->second.owner;
        }
        RTC::IceCandidate c;
        c.owner = std::move(owner);
        c.peer_id = candidate.peer_id;
        c.conference_tag = candidate.conference_tag;
        c.scope = candidate.scope;
        c.candidate = candidate.candidate;
        c.sdp_mid = candidate.sdp_mid;
        c.sdp_mline_index = candidate.sdp_mline_index;
        bridge_->HandleBridgeIceCandidate(c);
    }

    void ReplaceSession(std::shared_ptr<IWSSession> oldSession,
                        std::shared_ptr<IWSSession> newSession) override {
        if (!oldSession || !newSession) return;
        std::string oldOwner, newOwner;
        {
            std::lock_guard lock(mutex_);
            auto it = routes_.find(oldSession.get());
            if (it == routes_.end() || !Current(it->second, oldSession)) return;
            const RoutePtr route = it->second.route;
            oldOwner = it->second.owner;
            {
                std::lock_guard routeLock(route->mutex);
                route->session = newSession;
            }
            auto& slot = routes_[newSession.get()];
            newOwner = Current(slot, newSession) ? slot.owner : NextOwner();
            slot = Binding{newSession, newOwner, route};
        }
        system_->info(
            "WebRTC session route replaced after stale restore (old_session: {}, new_session: "
            "{})",
            oldOwner, newOwner);
    }

    void EndSession(std::shared_ptr<IWSSession> session) override {
        if (!session || !bridge_) return;
        RoutePtr route;
        {
            std::lock_guard lock(mutex_);
            auto it = routes_.find(session.get());
            if (it == routes_.end()) return;  // it never offered: no peer carries its name
            const bool current = Current(it->second, session);
            route = std::move(it->second.route);
            routes_.erase(it);
            if (!current) return;  // an entry of an earlier session at the same address
            {
                std::lock_guard routeLock(route->mutex);
                if (route->session != session) return;  // handed on to a newer session
            }
            for (auto other = routes_.begin(); other != routes_.end();) {
                other = other->second.route == route ? routes_.erase(other) : std::next(other);
            }
        }
        std::vector<std::string> owners;
        {
            std::lock_guard routeLock(route->mutex);
            owners.assign(route->owners.begin(), route->owners.end());
        }
        for (const auto& owner : owners) bridge_->EndOwner(owner);
        system_->info("WebRTC session ended, its peers end (owners: {})", owners.size());
    }

private:
    struct Binding {
        std::weak_ptr<IWSSession> who;  // tells a reused address from the session filed
        std::string owner;              // the name the bridge knows this session's peers by
        RoutePtr route;
    };

    static bool Current(const Binding& b, const std::shared_ptr<IWSSession>& session) {
        return b.route && b.who.lock() == session;
    }

    std::string NextOwner() { return std::to_string(nextOwner_.fetch_add(1) + 1); }

    // The session's binding, made on first use.
    Binding Lookup(const std::shared_ptr<IWSSession>& session) {
        std::lock_guard lock(mutex_);
        Binding& b = routes_[session.get()];
        if (!Current(b, session)) {
            auto route = std::make_shared<SessionRoute>();
            route->session = session;
            b = Binding{session, NextOwner(), std::move(route)};
        }
        return b;
    }

    // Destroyed last, after the routes.
    std::unique_ptr<RTC::ILibDataChannelBridge> bridge_;
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    std::atomic<uint64_t> nextOwner_{0};
    std::atomic<uint64_t> nextOffer_{0};
    std::mutex mutex_;
    std::unordered_map<const IWSSession*, Binding> routes_;  // guarded by mutex_
};

}  // namespace

std::unique_ptr<IWebRTCGateway> CreateLibDataChannelGateway(
    std::unique_ptr<RTC::ILibDataChannelBridge> bridge) {
    return std::make_unique<LibDataChannelGateway>(std::move(bridge));
}

std::unique_ptr<IWebRTCGateway> CreateLibDataChannelGateway() {
    return CreateLibDataChannelGateway(RTC::CreateLibDataChannelBridge());
}

}  // namespace Processor
