/*
 * Keeps the table of browser endpoints placed on worker nodes in step with the sessions and nodes
 * they depend on, and makes the ids that tie the two together. Endpoints are stored under a
 * composed key, and a second index lists the keys of each session; both change under one mutex.
 * Ending a session or losing a node takes records out under that lock, and only afterwards calls
 * the manager, the sessions and the callbacks. Node-closed events arrive through a shared callback
 * state, which destruction clears before it stops the deadline thread. Session changes are also
 * passed to the local gateway when there is one.
 */
#include "processor/webrtc/CanRtcGateway.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/Logger.h"
#include "common/RunGuarded.h"
#include "common/Settings.h"
#include "processor/IWSSession.h"
#include "processor/can/CanManager.h"
#include "processor/can/CanText.h"
#include "processor/webrtc/CanRtcGatewayImpl.h"

namespace Processor {

using nlohmann::json;
using namespace CanRtc;

namespace {

// The floor applied to the configured offer timeout, in milliseconds.
constexpr int kMinOfferTimeoutMs = 1000;

}  // namespace

namespace CanRtc {

// The key is the object's address in decimal. It identifies a session only while that object
// lives; an endpoint's record holds a shared pointer to its session, so the address cannot be
// reused while the record stands.
std::string MakeSessionPrefix(const IWSSession* session) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(session));
}

// Joins six parts, so the same peer on another node or in another session gets a different key.
// The key is not rebuilt when ReplaceSession moves an endpoint, so after that the new session's
// address no longer leads to it.
std::string MakeEndpointId(const IWSSession* session, std::string_view nodeId,
                           std::string_view peerId, std::string_view tag, std::string_view scope,
                           std::string_view clientEndpointId) {
    return fmt::format("{}|{}|{}|{}|{}|{}", MakeSessionPrefix(session), nodeId, peerId, tag, scope,
                       clientEndpointId);
}

// Both numbers are in hexadecimal with nothing between them: prefix "rtc-ice", time 255 and
// counter 10 give "rtc-ice-ffa". The atomic counter tells apart ids made within the same
// millisecond, also across threads.
std::string MakeJobId(std::string_view prefix) {
    static std::atomic<uint64_t> counter{0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return fmt::format("{}-{:x}{:x}", prefix, static_cast<uint64_t>(ms), counter.fetch_add(1));
}

// A setting of 200 gives 1000, while 5000 stays 5000.
int OfferTimeoutMs() {
    return std::max(kMinOfferTimeoutMs, Common::Read(Common::Settings::kCanRtcOfferTimeoutMs));
}

}  // namespace CanRtc

CanRtcGatewayImpl::CanRtcGatewayImpl(CanManager& manager, std::unique_ptr<IWebRTCGateway> local)
    : manager_(manager),
      local_(std::move(local)),
      system_(Common::GetLogger(Common::kSystemLogger)),
      error_(Common::GetLogger(Common::kErrorLogger)),
      callbacks_(std::make_shared<CallbackState>()) {
    // Started in the body, when all members the thread may use have been constructed.
    deadlineThread_ = std::thread([this] {
        Common::RunGuardedThread("CanRtcGateway deadlines", [this] { RunDeadlineWorker(); });
    });
    {
        std::lock_guard lock(callbacks_->mutex);
        callbacks_->gateway = this;
    }
    std::weak_ptr<CallbackState> weak = callbacks_;
    // The handler holds the state weakly, so it never keeps it alive. It keeps the state's mutex
    // through the whole call, which is what lets the destructor wait for it. The locks are
    // therefore taken in the order callback mutex, then mutex_; taking them the other way round
    // could deadlock.
    manager_.SetNodeClosedHandler([weak](std::string nodeId, std::string role) {
        const auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        if (state->gateway) state->gateway->HandleCanNodeClosed(nodeId, role);
    });
}

// The order matters: first no new callbacks, then the thread stopped and joined, and only then the
// tables emptied, when neither can touch them any more.
CanRtcGatewayImpl::~CanRtcGatewayImpl() {
    manager_.SetNodeClosedHandler({});
    {
        // Waits for a callback running in the gateway; later ones find null.
        std::lock_guard lock(callbacks_->mutex);
        callbacks_->gateway = nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that the thread cannot check the flag, miss the notification and
        // then go to sleep.
        stopping_ = true;
    }
    // Joined without the gateway mutex: the deadline thread needs it to see the flag.
    wake_.notify_all();
    if (deadlineThread_.joinable()) deadlineThread_.join();
    std::vector<std::string> jobs;
    {
        std::lock_guard lock(mutex_);
        // The job ids are collected first so that the manager is called without mutex_ held.
        for (const auto& [id, record] : endpoints_) jobs.push_back(record.job_id);
        endpoints_.clear();
        sessions_.clear();
    }
    for (const std::string& job : jobs) manager_.RemoveJobHandler(job);
}

// One suitable worker node is enough; otherwise the local gateway decides, and without one the
// answer is false.
bool CanRtcGatewayImpl::Available() const {
    if (manager_.HasNode(kRole, kCapability)) return true;
    return local_ && local_->Available();
}

// Only the local gateway's figures are reported; endpoints on worker nodes are not counted in
// them.
WebRTCGatewayStats CanRtcGatewayImpl::GetStats() const {
    return local_ ? local_->GetStats() : WebRTCGatewayStats{};
}

// A wanted node is matched exactly and never replaced by another: with nodes a and b, wanting b
// gives {b} and wanting c gives an empty list. With nothing wanted the order is that of the
// manager's list, cut to one when firstOnly is set.
std::vector<std::string> CanRtcGatewayImpl::CandidateNodes(std::string_view wanted,
                                                           bool firstOnly) const {
    std::vector<std::string> ids;
    for (const CanManager::NodeInfo& node : manager_.ListNodes(kRole, kCapability)) {
        if (!wanted.empty()) {
            if (node.node_id == wanted) return {node.node_id};
            continue;
        }
        ids.push_back(node.node_id);
        if (firstOnly) break;
    }
    return wanted.empty() ? ids : std::vector<std::string>{};
}

// Moves the session's records out of the table under the lock and ends them after it, since
// EndEndpoint tells others about the end.
void CanRtcGatewayImpl::EndSession(std::shared_ptr<IWSSession> session) {
    std::vector<EndpointState> removed;
    {
        std::lock_guard lock(mutex_);
        const auto entry = sessions_.find(MakeSessionPrefix(session.get()));
        if (entry != sessions_.end()) {
            for (const std::string& id : entry->second) {
                const auto it = endpoints_.find(id);
                // An id in the index whose endpoint has already gone is skipped.
                if (it == endpoints_.end()) continue;
                removed.push_back(std::move(it->second));
                endpoints_.erase(it);
            }
            sessions_.erase(entry);
        }
    }
    for (const EndpointState& record : removed) EndEndpoint(record, "rtc_session_ended");
    if (local_) local_->EndSession(std::move(session));
}

void CanRtcGatewayImpl::ReplaceSession(std::shared_ptr<IWSSession> oldSession,
                                       std::shared_ptr<IWSSession> newSession) {
    // With either session null nothing is moved, and the local gateway is not told.
    if (!oldSession || !newSession) return;
    size_t moved = 0;
    // Replacing a session by itself leaves the index alone, but still reaches the local gateway.
    if (oldSession != newSession) {
        std::lock_guard lock(mutex_);
        const auto from = sessions_.find(MakeSessionPrefix(oldSession.get()));
        if (from != sessions_.end()) {
            // The list is moved out before its entry is erased, as the erase would destroy it.
            const std::vector<std::string> ids = std::move(from->second);
            sessions_.erase(from);
            // The new session may already have endpoints of its own; the moved ones are appended
            // to them.
            auto& to = sessions_[MakeSessionPrefix(newSession.get())];
            for (const std::string& id : ids) {
                const auto it = endpoints_.find(id);
                if (it == endpoints_.end()) continue;
                it->second.session = newSession;
                to.push_back(id);
                ++moved;
            }
            // The lookup above creates an entry when there is none, so one that received nothing
            // is removed again.
            if (to.empty()) sessions_.erase(MakeSessionPrefix(newSession.get()));
        }
    }
    if (local_) local_->ReplaceSession(std::move(oldSession), std::move(newSession));
    if (moved > 0) {
        system_->info("External RTC session replaced after stale restore (endpoints: {})", moved);
    }
}

// Drops all endpoints of the lost node and tells their browsers. It runs with the callback state's
// mutex held, so the destructor cannot finish meanwhile.
void CanRtcGatewayImpl::HandleCanNodeClosed(const std::string& nodeId, const std::string& role) {
    if (role != kRole) return;
    std::vector<EndpointState> removed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = endpoints_.begin(); it != endpoints_.end();) {
            if (it->second.node_id != nodeId) {
                ++it;
                continue;
            }
            removed.push_back(std::move(it->second));
            it = endpoints_.erase(it);
        }
        // Runs after the endpoints are erased, because an id counts as stale when the table no
        // longer has it. Sessions left without endpoints lose their entry.
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto& ids = it->second;
            ids.erase(
                std::remove_if(ids.begin(), ids.end(),
                               [this](const std::string& id) { return endpoints_.count(id) == 0; }),
                ids.end());
            it = ids.empty() ? sessions_.erase(it) : std::next(it);
        }
    }
    // The lock is released by now: the ended callback and the session write run code from outside
    // the gateway.
    for (const EndpointState& record : removed) {
        manager_.RemoveJobHandler(record.job_id);
        if (!record.session) continue;
        // The peer ended with its node: what it held on the relay goes back.
        if (record.ended) record.ended(record.session);
        // The browser is given its own endpoint id along with the peer, conference and scope, so
        // it can tell which route was lost.
        const json lost = {{"webrtc_route_lost",
                            {{"conference_tag", record.conference_tag},
                             {"device_id", record.device_id},
                             {"endpoint_id", record.client_endpoint_id},
                             {"peer_id", record.peer_id},
                             {"rtc_node_id", nodeId},
                             {"scope", record.scope}}}};
        record.session->write(CanText::Dump(lost));
    }
    if (!removed.empty()) {
        system_->warn("External RTC node lost, clients notified (node_id: {}, endpoints: {})",
                      nodeId, removed.size());
    }
}

// The gateway takes ownership of local, while the manager is only referenced.
std::unique_ptr<IWebRTCGateway> CreateCanRtcGateway(CanManager& manager,
                                                    std::unique_ptr<IWebRTCGateway> local) {
    return std::make_unique<CanRtcGatewayImpl>(manager, std::move(local));
}

}  // namespace Processor
