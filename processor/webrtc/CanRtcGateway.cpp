#include "processor/webrtc/CanRtcGateway.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/JsonParse.h"
#include "common/LogText.h"
#include "common/LogThrottle.h"
#include "common/Logger.h"
#include "common/RunGuarded.h"
#include "common/Settings.h"
#include "processor/IWSSession.h"
#include "processor/can/CanManager.h"
#include "processor/can/CanText.h"
#include "proto/CmdWebRTC.h"

namespace Processor {

using nlohmann::json;

namespace {

constexpr std::string_view kRole = "rtc-translator";
constexpr std::string_view kCapability = "rtc";
constexpr int kMinOfferTimeoutMs = 1000;

std::string MakeSessionPrefix(const IWSSession* session) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(session));
}

std::string MakeEndpointId(const IWSSession* session, std::string_view nodeId,
                           std::string_view peerId, std::string_view tag, std::string_view scope,
                           std::string_view clientEndpointId) {
    return fmt::format("{}|{}|{}|{}|{}|{}", MakeSessionPrefix(session), nodeId, peerId, tag, scope,
                       clientEndpointId);
}

std::string MakeJobId(std::string_view prefix) {
    static std::atomic<uint64_t> counter{0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return fmt::format("{}-{:x}{:x}", prefix, static_cast<uint64_t>(ms), counter.fetch_add(1));
}

int OfferTimeoutMs() {
    return std::max(kMinOfferTimeoutMs, Common::Read(Common::Settings::kCanRtcOfferTimeoutMs));
}

std::string TranslatorHost() {
    std::string host = Common::Read(Common::Settings::kAddress);
    return host.empty() ? "127.0.0.1" : host;
}

// A member of the event's data: the default when missing, nullopt when of the wrong type.
std::optional<std::string> DataText(const json& data, const char* key, const std::string& def) {
    const auto it = data.find(key);
    if (it == data.end()) return def;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<int32_t> DataIndex(const json& data) {
    const auto it = data.find("sdp_mline_index");
    if (it == data.end()) return 0;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_number_integer()) return static_cast<int32_t>(it->get<int64_t>());
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (!(v > -2147483649.0 && v < 2147483648.0)) return std::nullopt;
        return static_cast<int32_t>(v);
    }
    return std::nullopt;
}

class CanRtcGateway;

// What the manager's callbacks reach the gateway through: they hold it weakly and find the
// back reference null once destruction has begun.
struct CallbackState {
    std::mutex mutex;
    CanRtcGateway* gateway = nullptr;  // guarded by mutex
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
};

class CanRtcGateway final : public IWebRTCGateway {
public:
    CanRtcGateway(CanManager& manager, std::unique_ptr<IWebRTCGateway> local);
    ~CanRtcGateway() override;

    bool Available() const override;
    WebRTCGatewayStats GetStats() const override;
    void HandleOffer(std::shared_ptr<IWSSession> session, const Proto::WEBRTC_OFFER::Command& offer,
                     std::string_view proofKey) override;
    void HandleIceCandidate(std::shared_ptr<IWSSession> session,
                            const Proto::WEBRTC_ICE_CANDIDATE::Command& candidate) override;
    void ReplaceSession(std::shared_ptr<IWSSession> oldSession,
                        std::shared_ptr<IWSSession> newSession) override;
    void EndSession(std::shared_ptr<IWSSession> session) override;

    void HandleCanEvent(const AttemptInfo& info, const std::string& text);
    void HandleCanNodeClosed(const std::string& nodeId, const std::string& role);

private:
    void StartOfferAttempt(const std::shared_ptr<IWSSession>& session,
                           const Proto::WEBRTC_OFFER::Command& offer, const std::string& proofKey,
                           const std::vector<std::string>& candidates, size_t attempt);
    void TryNextOfferNode(const EndpointState& record, std::string_view reason, bool stopCurrent);
    void SubmitStop(const EndpointState& record);
    void RunDeadlineWorker();
    bool HandleExpiredLocked(std::unique_lock<std::mutex>& lock);
    void RemoveEndpointFromSessionLocked(const EndpointState& record);
    std::vector<std::string> CandidateNodes(std::string_view wanted, bool firstOnly) const;

    CanManager& manager_;
    const std::unique_ptr<IWebRTCGateway> local_;
    const std::shared_ptr<spdlog::logger> system_;
    const std::shared_ptr<spdlog::logger> error_;
    std::shared_ptr<CallbackState> callbacks_;

    mutable std::mutex mutex_;
    std::map<std::string, EndpointState> endpoints_;            // guarded by mutex_
    std::map<std::string, std::vector<std::string>> sessions_;  // guarded by mutex_
    std::vector<OfferDeadline> deadlines_;                      // guarded by mutex_ (a heap)
    bool stopping_ = false;                                     // guarded by mutex_
    std::condition_variable wake_;
    std::thread deadlineThread_;
};

CanRtcGateway::CanRtcGateway(CanManager& manager, std::unique_ptr<IWebRTCGateway> local)
    : manager_(manager),
      local_(std::move(local)),
      system_(Common::GetLogger(Common::kSystemLogger)),
      error_(Common::GetLogger(Common::kErrorLogger)),
      callbacks_(std::make_shared<CallbackState>()) {
    deadlineThread_ = std::thread([this] {
        Common::RunGuardedThread("CanRtcGateway deadlines", [this] { RunDeadlineWorker(); });
    });
    {
        std::lock_guard lock(callbacks_->mutex);
        callbacks_->gateway = this;
    }
    std::weak_ptr<CallbackState> weak = callbacks_;
    manager_.SetNodeClosedHandler([weak](std::string nodeId, std::string role) {
        const auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        if (state->gateway) state->gateway->HandleCanNodeClosed(nodeId, role);
    });
}

CanRtcGateway::~CanRtcGateway() {
    manager_.SetNodeClosedHandler({});
    {
        // Waits for a callback running in the gateway; later ones find null.
        std::lock_guard lock(callbacks_->mutex);
        callbacks_->gateway = nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Joined without the gateway mutex: the deadline thread needs it to see the flag.
    wake_.notify_all();
    if (deadlineThread_.joinable()) deadlineThread_.join();
    std::vector<std::string> jobs;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, record] : endpoints_) jobs.push_back(record.job_id);
        endpoints_.clear();
        sessions_.clear();
    }
    for (const std::string& job : jobs) manager_.RemoveJobHandler(job);
}

bool CanRtcGateway::Available() const {
    if (manager_.HasNode(kRole, kCapability)) return true;
    return local_ && local_->Available();
}

WebRTCGatewayStats CanRtcGateway::GetStats() const {
    return local_ ? local_->GetStats() : WebRTCGatewayStats{};
}

std::vector<std::string> CanRtcGateway::CandidateNodes(std::string_view wanted,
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

void CanRtcGateway::HandleOffer(std::shared_ptr<IWSSession> session,
                                const Proto::WEBRTC_OFFER::Command& offer,
                                std::string_view proofKey) {
    std::vector<std::string> candidates;
    if (manager_.HasNode(kRole, kCapability)) candidates = CandidateNodes(offer.rtc_node_id, false);
    if (candidates.empty() || !session) {
        if (local_) local_->HandleOffer(std::move(session), offer, proofKey);
        return;
    }
    StartOfferAttempt(session, offer, std::string(proofKey), candidates, 0);
}

void CanRtcGateway::StartOfferAttempt(const std::shared_ptr<IWSSession>& session,
                                      const Proto::WEBRTC_OFFER::Command& offer,
                                      const std::string& proofKey,
                                      const std::vector<std::string>& candidates, size_t attempt) {
    EndpointState record;
    record.session = session;
    record.node_id = candidates[attempt];
    record.endpoint_id = MakeEndpointId(session.get(), record.node_id, offer.peer_id,
                                        offer.conference_tag, offer.scope, offer.endpoint_id);
    record.peer_id = offer.peer_id;
    record.conference_tag = offer.conference_tag;
    record.scope = offer.scope;
    record.device_id = offer.device_id;
    record.client_endpoint_id = offer.endpoint_id;
    record.job_id = MakeJobId("rtc-offer");
    record.offer = offer;
    record.proof_key = proofKey;
    record.candidate_nodes = candidates;
    record.attempt = attempt;

    const json job = {{"job_id", record.job_id},
                      {"job_type", "rtc.endpoint.start"},
                      {"target_node_id", record.node_id},
                      {"required_capability", kCapability},
                      {"payload",
                       {{"endpoint_id", record.endpoint_id},
                        {"rtc_node_id", record.node_id},
                        {"client_endpoint_id", offer.endpoint_id},
                        {"peer_id", offer.peer_id},
                        {"conference_tag", offer.conference_tag},
                        {"scope", offer.scope},
                        {"sdp", offer.sdp},
                        {"device_id", offer.device_id},
                        {"author_ssrc", offer.author_ssrc},
                        {"receiver_ssrc", offer.receiver_ssrc},
                        {"translator_host", TranslatorHost()},
                        {"translator_port", offer.port}}}};
    {
        std::lock_guard lock(mutex_);
        endpoints_[record.endpoint_id] = record;
        sessions_[MakeSessionPrefix(session.get())].push_back(record.endpoint_id);
    }
    AttemptInfo info{session,          record.peer_id,  record.conference_tag,
                     record.scope,     record.endpoint_id, record.node_id,
                     record.client_endpoint_id};
    std::weak_ptr<CallbackState> weak = callbacks_;
    int status = 0;
    const std::string reply = manager_.SubmitJobJson(
        CanText::Dump(job), &status, [weak, info = std::move(info)](std::string text) {
            const auto state = weak.lock();
            if (!state) return;
            std::lock_guard lock(state->mutex);
            if (state->gateway) state->gateway->HandleCanEvent(info, text);
        });
    if (status == 200) {
        const int timeoutMs = OfferTimeoutMs();
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        deadlines_.push_back({std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(timeoutMs),
                              record.endpoint_id, record.job_id});
        std::push_heap(deadlines_.begin(), deadlines_.end(), EarliestDeadlineFirst{});
        wake_.notify_one();
        return;
    }
    error_->warn("External RTC offer job failed, trying next RTC node (peer_id: {}, scope: {}, "
                 "node_id: {}, ret: {}, response: {})",
                 offer.peer_id, offer.scope, record.node_id, status, reply);
    manager_.RemoveJobHandler(record.job_id);
    {
        std::lock_guard lock(mutex_);
        endpoints_.erase(record.endpoint_id);
        RemoveEndpointFromSessionLocked(record);
    }
    TryNextOfferNode(record, "submit_failed", false);
}

void CanRtcGateway::RemoveEndpointFromSessionLocked(const EndpointState& record) {
    const auto it = sessions_.find(MakeSessionPrefix(record.session.get()));
    if (it == sessions_.end()) return;
    auto& ids = it->second;
    ids.erase(std::remove(ids.begin(), ids.end(), record.endpoint_id), ids.end());
    if (ids.empty()) sessions_.erase(it);
}

void CanRtcGateway::TryNextOfferNode(const EndpointState& record, std::string_view reason,
                                     bool stopCurrent) {
    if (stopCurrent) SubmitStop(record);
    const size_t next = record.attempt + 1;
    if (next < record.candidate_nodes.size()) {
        system_->info("Retrying external RTC offer on next node (peer_id: {}, scope: {}, "
                      "previous_node: {}, next_node: {}, reason: {})",
                      record.peer_id, record.scope, record.node_id, record.candidate_nodes[next],
                      reason);
        StartOfferAttempt(record.session, record.offer, record.proof_key, record.candidate_nodes,
                          next);
        return;
    }
    error_->warn("External RTC offer failed on all candidate nodes, returning empty answer for "
                 "WSM fallback (peer_id: {}, scope: {}, attempts: {}, reason: {})",
                 record.peer_id, record.scope, record.candidate_nodes.size(), reason);
    if (record.session) {
        record.session->write(Proto::WEBRTC_ANSWER::Command(record.peer_id, record.conference_tag,
                                                            record.scope, record.node_id, "",
                                                            record.client_endpoint_id)
                                  .Serialize());
    }
}

void CanRtcGateway::SubmitStop(const EndpointState& record) {
    const json job = {{"job_id", MakeJobId("rtc-stop")},
                      {"job_type", "rtc.endpoint.stop"},
                      {"target_node_id", record.node_id},
                      {"required_capability", kCapability},
                      {"payload",
                       {{"endpoint_id", record.endpoint_id}, {"rtc_node_id", record.node_id}}}};
    int status = 0;
    const std::string reply = manager_.SubmitJobJson(CanText::Dump(job), &status);
    if (status != 200) {
        error_->warn("External RTC stop job failed (endpoint_id: {}, ret: {}, response: {})",
                     record.endpoint_id, status, reply);
    }
}

void CanRtcGateway::RunDeadlineWorker() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (deadlines_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto due = deadlines_.front().deadline;
        wake_.wait_until(lock, due);
        if (stopping_) break;
        if (deadlines_.empty() || std::chrono::steady_clock::now() < deadlines_.front().deadline) {
            continue;
        }
        Common::RunGuarded("CanRtcGateway deadline", [&] { HandleExpiredLocked(lock); });
        if (!lock.owns_lock()) lock.lock();
    }
}

// One expired entry; returns with the lock held again.
bool CanRtcGateway::HandleExpiredLocked(std::unique_lock<std::mutex>& lock) {
    std::pop_heap(deadlines_.begin(), deadlines_.end(), EarliestDeadlineFirst{});
    const OfferDeadline entry = std::move(deadlines_.back());
    deadlines_.pop_back();
    const auto it = endpoints_.find(entry.endpoint_id);
    if (it == endpoints_.end() || it->second.job_id != entry.job_id || it->second.answered) {
        return false;
    }
    const EndpointState record = it->second;
    endpoints_.erase(it);
    RemoveEndpointFromSessionLocked(record);
    lock.unlock();
    // The start job is withdrawn from its node as well, so that the node does not go on
    // working on (or later report about) an endpoint the browser no longer waits for.
    int status = 0;
    manager_.CancelJobJson(
        CanText::Dump({{"job_id", record.job_id}, {"reason", "rtc_offer_timeout"}}), &status);
    manager_.RemoveJobHandler(record.job_id);
    error_->warn("External RTC offer timed out, trying next RTC node (endpoint_id: {}, node_id: "
                 "{}, peer_id: {}, scope: {}, timeout_ms: {})",
                 record.endpoint_id, record.node_id, record.peer_id, record.scope,
                 OfferTimeoutMs());
    TryNextOfferNode(record, "timeout", true);
    lock.lock();
    return true;
}

void CanRtcGateway::HandleCanEvent(const AttemptInfo& info, const std::string& text) {
    json message;
    if (!Common::ParseJson(text, message) || !message.is_object()) return;
    if (CanText::Text(message, "type") != "job_event") return;
    const std::string status = CanText::Text(message, "status");
    json data = json::object();
    if (const auto it = message.find("data"); it != message.end() && it->is_object()) data = *it;

    if (status == "failed") {
        EndpointState record;
        {
            std::lock_guard lock(mutex_);
            const auto it = endpoints_.find(info.endpoint_id);
            if (it == endpoints_.end()) return;
            record = it->second;
            endpoints_.erase(it);
            RemoveEndpointFromSessionLocked(record);
        }
        manager_.RemoveJobHandler(record.job_id);
        TryNextOfferNode(record, "worker_failed", true);
        return;
    }
    if (status != "answer" && status != "ice_candidate") return;
    const auto named = DataText(data, "endpoint_id", info.endpoint_id);
    if (!named || *named != info.endpoint_id) return;

    std::shared_ptr<IWSSession> session;
    std::string clientEndpointId;
    {
        std::lock_guard lock(mutex_);
        const auto it = endpoints_.find(info.endpoint_id);
        if (it == endpoints_.end()) return;
        if (status == "answer") it->second.answered = true;
        session = it->second.session;
        clientEndpointId = it->second.client_endpoint_id;
    }
    if (!session) return;
    const auto node = DataText(data, "rtc_node_id", info.node_id);
    const auto scope = DataText(data, "scope", info.scope);
    const auto tag = DataText(data, "conference_tag", info.conference_tag);
    const auto peer = DataText(data, "peer_id", info.peer_id);
    if (!node || !scope || !tag || !peer) return;
    if (status == "answer") {
        const auto sdp = DataText(data, "sdp", "");
        if (!sdp) return;
        session->write(
            Proto::WEBRTC_ANSWER::Command(*peer, *tag, *scope, *node, *sdp, clientEndpointId)
                .Serialize());
        return;
    }
    const auto candidate = DataText(data, "candidate", "");
    const auto mid = DataText(data, "sdp_mid", "");
    const auto index = DataIndex(data);
    if (!candidate || !mid || !index) return;
    session->write(Proto::WEBRTC_ICE_CANDIDATE::Command(*peer, *tag, *scope, *node, *candidate,
                                                        *mid, *index, clientEndpointId)
                       .Serialize());
}

void CanRtcGateway::HandleIceCandidate(std::shared_ptr<IWSSession> session,
                                       const Proto::WEBRTC_ICE_CANDIDATE::Command& candidate) {
    const std::vector<std::string> chosen = CandidateNodes(candidate.rtc_node_id, true);
    if (chosen.empty() || !session) {
        if (local_) local_->HandleIceCandidate(std::move(session), candidate);
        return;
    }
    const std::string& nodeId = chosen.front();
    const std::string wanted =
        MakeEndpointId(session.get(), nodeId, candidate.peer_id, candidate.conference_tag,
                       candidate.scope, candidate.endpoint_id);
    // A browser gathers a handful of candidates per endpoint; past the limit they are dropped,
    // so that one browser cannot fill the node's job table with them.
    const size_t most =
        static_cast<size_t>(std::max(0, Common::Read(Common::Settings::kCanMaxIceCandidatesPerEndpoint)));
    std::string endpointId;
    bool over = false;
    {
        std::lock_guard lock(mutex_);
        auto found = endpoints_.find(wanted);
        if (found == endpoints_.end()) {
            // An endpoint moved here from a replaced session keeps the id it was made with.
            for (auto it = endpoints_.begin(); it != endpoints_.end(); ++it) {
                const EndpointState& r = it->second;
                if (r.session == session && r.node_id == nodeId && r.peer_id == candidate.peer_id &&
                    r.conference_tag == candidate.conference_tag && r.scope == candidate.scope &&
                    r.client_endpoint_id == candidate.endpoint_id) {
                    found = it;
                    break;
                }
            }
        }
        if (found != endpoints_.end()) {
            endpointId = found->first;
            over = most > 0 && found->second.candidates >= most;
            if (!over) ++found->second.candidates;
        }
    }
    if (endpointId.empty()) return;
    if (over) {
        uint64_t suppressed = 0;
        static Common::LogThrottle dropLog;
        if (dropLog.Allow(suppressed)) {
            error_->warn(
                "External RTC ICE candidate dropped: the endpoint has {} already (peer_id: {}, "
                "scope: {}, suppressed: {})",
                most, Common::EscapeForLog(candidate.peer_id), Common::EscapeForLog(candidate.scope),
                suppressed);
        }
        return;
    }
    const json job = {{"job_id", MakeJobId("rtc-ice")},
                      {"job_type", "rtc.endpoint.ice"},
                      {"target_node_id", nodeId},
                      {"required_capability", kCapability},
                      {"payload",
                       {{"endpoint_id", endpointId},
                        {"rtc_node_id", nodeId},
                        {"peer_id", candidate.peer_id},
                        {"conference_tag", candidate.conference_tag},
                        {"scope", candidate.scope},
                        {"candidate", candidate.candidate},
                        {"sdp_mid", candidate.sdp_mid},
                        {"sdp_mline_index", candidate.sdp_mline_index}}}};
    int status = 0;
    const std::string reply = manager_.SubmitJobJson(CanText::Dump(job), &status);
    if (status != 200) {
        error_->warn(
            "External RTC ICE job failed (peer_id: {}, scope: {}, ret: {}, response: {})",
            candidate.peer_id, candidate.scope, status, reply);
    }
}

void CanRtcGateway::EndSession(std::shared_ptr<IWSSession> session) {
    std::vector<EndpointState> removed;
    {
        std::lock_guard lock(mutex_);
        const auto entry = sessions_.find(MakeSessionPrefix(session.get()));
        if (entry != sessions_.end()) {
            for (const std::string& id : entry->second) {
                const auto it = endpoints_.find(id);
                if (it == endpoints_.end()) continue;
                removed.push_back(std::move(it->second));
                endpoints_.erase(it);
            }
            sessions_.erase(entry);
        }
    }
    for (const EndpointState& record : removed) {
        manager_.RemoveJobHandler(record.job_id);
        SubmitStop(record);
    }
    if (local_) local_->EndSession(std::move(session));
}

void CanRtcGateway::ReplaceSession(std::shared_ptr<IWSSession> oldSession,
                                   std::shared_ptr<IWSSession> newSession) {
    if (!oldSession || !newSession) return;
    size_t moved = 0;
    if (oldSession != newSession) {
        std::lock_guard lock(mutex_);
        const auto from = sessions_.find(MakeSessionPrefix(oldSession.get()));
        if (from != sessions_.end()) {
            const std::vector<std::string> ids = std::move(from->second);
            sessions_.erase(from);
            auto& to = sessions_[MakeSessionPrefix(newSession.get())];
            for (const std::string& id : ids) {
                const auto it = endpoints_.find(id);
                if (it == endpoints_.end()) continue;
                it->second.session = newSession;
                to.push_back(id);
                ++moved;
            }
            if (to.empty()) sessions_.erase(MakeSessionPrefix(newSession.get()));
        }
    }
    if (local_) local_->ReplaceSession(std::move(oldSession), std::move(newSession));
    if (moved > 0) {
        system_->info("External RTC session replaced after stale restore (endpoints: {})", moved);
    }
}

void CanRtcGateway::HandleCanNodeClosed(const std::string& nodeId, const std::string& role) {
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
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto& ids = it->second;
            ids.erase(std::remove_if(ids.begin(), ids.end(),
                                     [this](const std::string& id) {
                                         return endpoints_.count(id) == 0;
                                     }),
                      ids.end());
            it = ids.empty() ? sessions_.erase(it) : std::next(it);
        }
    }
    for (const EndpointState& record : removed) {
        manager_.RemoveJobHandler(record.job_id);
        if (!record.session) continue;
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

}  // namespace

std::unique_ptr<IWebRTCGateway> CreateCanRtcGateway(CanManager& manager,
                                                    std::unique_ptr<IWebRTCGateway> local) {
    return std::make_unique<CanRtcGateway>(manager, std::move(local));
}

}  // namespace Processor
