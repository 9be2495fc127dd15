#pragma once

// The worker-node WebRTC gateway's class and what its source files share; only those files
// include it (CanRtcGateway.h is the gateway's public face).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "processor/webrtc/IWebRTCGateway.h"
#include "proto/CmdWebRTC.h"

namespace spdlog {
class logger;
}

namespace Processor {

class CanManager;
class CanRtcGatewayImpl;

namespace CanRtc {

inline constexpr std::string_view kRole = "rtc-translator";
inline constexpr std::string_view kCapability = "rtc";

// The key of a session in the gateway's session index.
std::string MakeSessionPrefix(const IWSSession* session);
std::string MakeEndpointId(const IWSSession* session, std::string_view nodeId,
                           std::string_view peerId, std::string_view tag, std::string_view scope,
                           std::string_view clientEndpointId);
// A job id unique in this process, starting with `prefix`.
std::string MakeJobId(std::string_view prefix);
// [CAN] RtcOfferTimeoutMs, at least one second.
int OfferTimeoutMs();

// What the manager's callbacks reach the gateway through: they hold it weakly and find the
// back reference null once destruction has begun.
struct CallbackState {
    std::mutex mutex;
    CanRtcGatewayImpl* gateway = nullptr;  // guarded by mutex
};

struct EndpointState {
    std::shared_ptr<IWSSession> session;
    std::string endpoint_id;
    std::string node_id;
    std::string peer_id;
    std::string conference_tag;
    std::string scope;
    uint32_t device_id = 0;
    std::string client_endpoint_id;
    std::string job_id;
    bool answered = false;
    Proto::WEBRTC_OFFER::Command offer;
    std::string proof_key;
    std::vector<std::string> candidate_nodes;
    size_t attempt = 0;
    size_t candidates = 0;  // ICE candidates of the browser passed on to the node
    // Told when no node takes the offer.
    IWebRTCGateway::PeerEnded ended;
};

struct OfferDeadline {
    std::chrono::steady_clock::time_point deadline;
    std::string endpoint_id;
    std::string job_id;
};

// Heap order: the earliest deadline on top.
struct EarliestDeadlineFirst {
    bool operator()(const OfferDeadline& a, const OfferDeadline& b) const {
        return a.deadline > b.deadline;
    }
};

// What a start job's event handler carries about its attempt.
struct AttemptInfo {
    std::shared_ptr<IWSSession> session;
    std::string peer_id;
    std::string conference_tag;
    std::string scope;
    std::string endpoint_id;
    std::string node_id;
    std::string client_endpoint_id;
    // The attempt's start job: a later attempt under the same endpoint id (an offer that
    // replaced this one) is not this attempt's to answer.
    std::string job_id;
};

}  // namespace CanRtc

// Construction, the session changes and node loss are in CanRtcGateway.cpp, offers and their
// deadlines in CanRtcOffers.cpp, the nodes' events and the browsers' candidates in
// CanRtcCandidates.cpp.
class CanRtcGatewayImpl final : public IWebRTCGateway {
public:
    CanRtcGatewayImpl(CanManager& manager, std::unique_ptr<IWebRTCGateway> local);
    ~CanRtcGatewayImpl() override;

    bool Available() const override;
    WebRTCGatewayStats GetStats() const override;
    void HandleOffer(std::shared_ptr<IWSSession> session, const Proto::WEBRTC_OFFER::Command& offer,
                     std::string_view proofKey, PeerEnded ended) override;
    void EndPeer(std::shared_ptr<IWSSession> session, const Proto::WebRTCRoute& peer) override;
    void HandleIceCandidate(std::shared_ptr<IWSSession> session,
                            const Proto::WEBRTC_ICE_CANDIDATE::Command& candidate) override;
    void ReplaceSession(std::shared_ptr<IWSSession> oldSession,
                        std::shared_ptr<IWSSession> newSession) override;
    void EndSession(std::shared_ptr<IWSSession> session) override;

    void HandleCanEvent(const CanRtc::AttemptInfo& info, const std::string& text);
    void HandleCanNodeClosed(const std::string& nodeId, const std::string& role);

private:
    void StartOfferAttempt(const std::shared_ptr<IWSSession>& session,
                           const Proto::WEBRTC_OFFER::Command& offer, const std::string& proofKey,
                           const std::vector<std::string>& candidates, size_t attempt,
                           const PeerEnded& ended);
    void TryNextOfferNode(const CanRtc::EndpointState& record, std::string_view reason,
                          bool stopCurrent);
    void SubmitStop(const CanRtc::EndpointState& record);
    // The endpoints of the session's earlier offers of the same peer (peer id, conference and
    // scope), taken out: a new offer replaces them.
    std::vector<CanRtc::EndpointState> TakeReplacedPeers(const std::shared_ptr<IWSSession>& session,
                                                         const Proto::WebRTCRoute& offer);
    // An endpoint that is over (taken out of the table already): its start job is withdrawn, its
    // node told to drop it, and whoever holds what the peer took (its receiver) told it ended.
    void EndEndpoint(const CanRtc::EndpointState& record, std::string_view reason);
    void RunDeadlineWorker();
    bool HandleExpiredLocked(std::unique_lock<std::mutex>& lock);
    void RemoveEndpointFromSessionLocked(const CanRtc::EndpointState& record);
    std::vector<std::string> CandidateNodes(std::string_view wanted, bool firstOnly) const;

    CanManager& manager_;
    const std::unique_ptr<IWebRTCGateway> local_;
    const std::shared_ptr<spdlog::logger> system_;
    const std::shared_ptr<spdlog::logger> error_;
    std::shared_ptr<CanRtc::CallbackState> callbacks_;

    mutable std::mutex mutex_;
    std::map<std::string, CanRtc::EndpointState> endpoints_;    // guarded by mutex_
    std::map<std::string, std::vector<std::string>> sessions_;  // guarded by mutex_
    std::vector<CanRtc::OfferDeadline> deadlines_;              // guarded by mutex_ (a heap)
    bool stopping_ = false;                                     // guarded by mutex_
    std::condition_variable wake_;
    std::thread deadlineThread_;
};

}  // namespace Processor
