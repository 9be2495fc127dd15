// Offers placed on worker nodes: one start job per attempt, the next node on a refusal, a
// failure or a deadline, and the empty answer once every node failed.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <mutex>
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

std::string TranslatorHost() {
    std::string host = Common::Read(Common::Settings::kAddress);
    return host.empty() ? "127.0.0.1" : host;
}

// The record of one attempt: the offer on candidates[attempt] under a new start job.
EndpointState MakeRecord(const std::shared_ptr<IWSSession>& session,
                         const Proto::WEBRTC_OFFER::Command& offer, const std::string& proofKey,
                         const std::vector<std::string>& candidates, size_t attempt,
                         const IWebRTCGateway::PeerEnded& ended) {
    // `attempt` indexes `candidates` unchecked, so it must be below the list's size. HandleOffer
    // passes 0 only after ruling out an empty list, and TryNextOfferNode compares the next index
    // with the size first.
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
    // The job id is made anew for each attempt. HandleExpiredLocked compares it to tell this
    // attempt from another one filed under the same endpoint id.
    record.job_id = MakeJobId("rtc-offer");
    // The offer, the proof key, the node list and the callback are all copied in, so a retry can
    // be started from the record alone, long after the caller's arguments are gone.
    record.offer = offer;
    record.proof_key = proofKey;
    record.candidate_nodes = candidates;
    record.attempt = attempt;
    record.ended = ended;
    return record;
}

// The "rtc.endpoint.start" job of an attempt.
json StartJob(const EndpointState& record) {
    const Proto::WEBRTC_OFFER::Command& offer = record.offer;
    return {{"job_id", record.job_id},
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
}

}  // namespace

// Places an offer on worker nodes when a suitable one is known, otherwise hands it to the local
// gateway. With neither, `ended` is told at once, so the caller still learns that no peer was
// made. The candidate list is fixed here, and later retries walk this same list.
void CanRtcGatewayImpl::HandleOffer(std::shared_ptr<IWSSession> session,
                                    const Proto::WEBRTC_OFFER::Command& offer,
                                    std::string_view proofKey, PeerEnded ended) {
    // The peer's earlier endpoint ends before its new one is asked for: a node that gets the
    // stop after the new start would drop the new endpoint under the same id.
    if (session) {
        // The records come back already removed from the maps and with the lock released, so
        // EndEndpoint can call the manager and the PeerEnded callback without holding `mutex_`.
        for (const EndpointState& replaced : TakeReplacedPeers(session, offer)) {
            EndEndpoint(replaced, "rtc_offer_replaced");
        }
    }
    std::vector<std::string> candidates;
    if (manager_.HasNode(kRole, kCapability)) candidates = CandidateNodes(offer.rtc_node_id, false);
    if (candidates.empty() || !session) {
        if (local_) {
            local_->HandleOffer(std::move(session), offer, proofKey, std::move(ended));
        } else if (ended && session) {
            ended(session);
        }
        return;
    }
    // The proof key arrives as a view that may not outlive this call, so it is copied into a
    // string before the attempt keeps it.
    StartOfferAttempt(session, offer, std::string(proofKey), candidates, 0, ended);
}

void CanRtcGatewayImpl::EndPeer(std::shared_ptr<IWSSession> session,
                                const Proto::WebRTCRoute& peer) {
    if (!session) return;
    for (const EndpointState& replaced : TakeReplacedPeers(session, peer)) {
        EndEndpoint(replaced, "rtc_offer_replaced");
    }
    // An earlier offer of the peer may have gone to the local bridge, while no node was there.
    if (local_) local_->EndPeer(std::move(session), peer);
}

// Files the record, submits the job, then either queues a deadline or moves on to the next node.
// Must be called without `mutex_`, which it takes itself. On refusals it and TryNextOfferNode call
// each other, so the depth is bounded by the number of candidates.
void CanRtcGatewayImpl::StartOfferAttempt(const std::shared_ptr<IWSSession>& session,
                                          const Proto::WEBRTC_OFFER::Command& offer,
                                          const std::string& proofKey,
                                          const std::vector<std::string>& candidates,
                                          size_t attempt, const PeerEnded& ended) {
    const EndpointState record = MakeRecord(session, offer, proofKey, candidates, attempt, ended);
    const json job = StartJob(record);
    {
        // The record is filed before the job is submitted, because an event for the job may arrive
        // before SubmitJobJson returns and must find it.
        std::lock_guard lock(mutex_);
        endpoints_[record.endpoint_id] = record;
        sessions_[MakeSessionPrefix(session.get())].push_back(record.endpoint_id);
    }
    AttemptInfo info{session,
                     record.peer_id,
                     record.conference_tag,
                     record.scope,
                     record.endpoint_id,
                     record.node_id,
                     record.client_endpoint_id,
                     record.job_id};
    // The handler holds the callback state only weakly, so it does not keep it alive. An event
    // that comes after the state is gone, or after its gateway pointer is null, is dropped. The
    // state's mutex stays held through HandleCanEvent, so events on different threads are handled
    // one after another.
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
        // Once stopping, the deadline worker leaves its loop, so a new entry would not be served.
        if (stopping_) return;
        deadlines_.push_back(
            {std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
             record.endpoint_id, record.job_id});
        // `deadlines_` is a heap with the earliest deadline in front, so each push must be
        // followed by push_heap. The worker is then woken, since it may be waiting without a
        // deadline or for a later one.
        std::push_heap(deadlines_.begin(), deadlines_.end(), EarliestDeadlineFirst{});
        wake_.notify_one();
        return;
    }
    error_->warn(
        "External RTC offer job failed, trying next RTC node (peer_id: {}, scope: {}, "
        "node_id: {}, ret: {}, response: {})",
        offer.peer_id, offer.scope, record.node_id, status, reply);
    // The refused attempt is fully withdrawn, handler first and then both maps, before the next
    // node is tried.
    manager_.RemoveJobHandler(record.job_id);
    {
        std::lock_guard lock(mutex_);
        endpoints_.erase(record.endpoint_id);
        RemoveEndpointFromSessionLocked(record);
    }
    TryNextOfferNode(record, "submit_failed", false);
}

// Removes the session's records with the same peer id, conference and scope from both maps under
// one lock, and leaves ending them to the caller. Ids without a record are pruned on the way: for
// ids A (audio), B (video) and C (no record), a video offer of the same peer and conference
// returns B and leaves only A.
std::vector<EndpointState> CanRtcGatewayImpl::TakeReplacedPeers(
    const std::shared_ptr<IWSSession>& session, const Proto::WebRTCRoute& offer) {
    std::vector<EndpointState> replaced;
    std::lock_guard lock(mutex_);
    const auto entry = sessions_.find(MakeSessionPrefix(session.get()));
    if (entry == sessions_.end()) return replaced;
    auto& ids = entry->second;
    for (auto id = ids.begin(); id != ids.end();) {
        const auto it = endpoints_.find(*id);
        if (it != endpoints_.end() && (it->second.peer_id != offer.peer_id ||
                                       it->second.conference_tag != offer.conference_tag ||
                                       it->second.scope != offer.scope)) {
            ++id;
            continue;
        }
        if (it != endpoints_.end()) {
            replaced.push_back(std::move(it->second));
            endpoints_.erase(it);
        }
        id = ids.erase(id);
    }
    if (ids.empty()) sessions_.erase(entry);
    return replaced;
}

// Expects a record already taken out of the maps and `mutex_` not held. The handler goes first, so
// that events of the cancelled job no longer reach the gateway. The cancel addresses the start
// job, the stop job the endpoint it may already have made. PeerEnded is told last, on the caller's
// thread.
void CanRtcGatewayImpl::EndEndpoint(const EndpointState& record, std::string_view reason) {
    manager_.RemoveJobHandler(record.job_id);
    int status = 0;
    manager_.CancelJobJson(CanText::Dump({{"job_id", record.job_id}, {"reason", reason}}), &status);
    SubmitStop(record);
    if (record.ended && record.session) record.ended(record.session);
}

// The caller holds `mutex_`. Every occurrence of the id is removed, and a session left without ids
// loses its entry, so that `sessions_` keeps no empty lists.
void CanRtcGatewayImpl::RemoveEndpointFromSessionLocked(const EndpointState& record) {
    const auto it = sessions_.find(MakeSessionPrefix(record.session.get()));
    if (it == sessions_.end()) return;
    auto& ids = it->second;
    ids.erase(std::remove(ids.begin(), ids.end(), record.endpoint_id), ids.end());
    if (ids.empty()) sessions_.erase(it);
}

// Must be called without `mutex_` and with the record already out of the maps. With two
// candidates, attempt 0 gives next = 1 and starts again; attempt 1 gives next = 2, which is past
// the end, so the client gets the empty answer.
void CanRtcGatewayImpl::TryNextOfferNode(const EndpointState& record, std::string_view reason,
                                         bool stopCurrent) {
    if (stopCurrent) SubmitStop(record);
    const size_t next = record.attempt + 1;
    if (next < record.candidate_nodes.size()) {
        system_->info(
            "Retrying external RTC offer on next node (peer_id: {}, scope: {}, "
            "previous_node: {}, next_node: {}, reason: {})",
            record.peer_id, record.scope, record.node_id, record.candidate_nodes[next], reason);
        StartOfferAttempt(record.session, record.offer, record.proof_key, record.candidate_nodes,
                          next, record.ended);
        return;
    }
    error_->warn(
        "External RTC offer failed on all candidate nodes, returning empty answer for "
        "WSM fallback (peer_id: {}, scope: {}, attempts: {}, reason: {})",
        record.peer_id, record.scope, record.candidate_nodes.size(), reason);
    if (record.session) {
        // The empty string is the SDP, and the node id is that of the last node tried. The answer
        // is written before PeerEnded is told.
        record.session->write(Proto::WEBRTC_ANSWER::Command(record.peer_id, record.conference_tag,
                                                            record.scope, record.node_id, "",
                                                            record.client_endpoint_id)
                                  .Serialize());
        if (record.ended) record.ended(record.session);
    }
}

// Targets the node that holds the endpoint, under a job id of its own. No handler is registered,
// and a refusal is only logged, so callers carry on either way.
void CanRtcGatewayImpl::SubmitStop(const EndpointState& record) {
    const json job = {
        {"job_id", MakeJobId("rtc-stop")},
        {"job_type", "rtc.endpoint.stop"},
        {"target_node_id", record.node_id},
        {"required_capability", kCapability},
        {"payload", {{"endpoint_id", record.endpoint_id}, {"rtc_node_id", record.node_id}}}};
    int status = 0;
    const std::string reply = manager_.SubmitJobJson(CanText::Dump(job), &status);
    if (status != 200) {
        error_->warn("External RTC stop job failed (endpoint_id: {}, ret: {}, response: {})",
                     record.endpoint_id, status, reply);
    }
}

void CanRtcGatewayImpl::RunDeadlineWorker() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (deadlines_.empty()) {
            wake_.wait(lock);
            continue;
        }
        // The deadline is copied, because the wait releases the lock and another thread may then
        // change or reallocate `deadlines_`.
        const auto due = deadlines_.front().deadline;
        wake_.wait_until(lock, due);
        if (stopping_) break;
        // The wait can also end through a notification or spuriously, and the front may have
        // changed meanwhile, so it is checked afresh. One entry is handled per pass.
        if (deadlines_.empty() || std::chrono::steady_clock::now() < deadlines_.front().deadline) {
            continue;
        }
        Common::RunGuarded("CanRtcGateway deadline", [&] { HandleExpiredLocked(lock); });
        // HandleExpiredLocked releases the lock partway, and an exception there would leave it
        // released. The loop's condition and waits need it held.
        if (!lock.owns_lock()) lock.lock();
    }
}

// One expired entry; returns with the lock held again.
bool CanRtcGatewayImpl::HandleExpiredLocked(std::unique_lock<std::mutex>& lock) {
    // pop_heap moves the earliest entry to the back, from where it can be taken off.
    std::pop_heap(deadlines_.begin(), deadlines_.end(), EarliestDeadlineFirst{});
    const OfferDeadline entry = std::move(deadlines_.back());
    deadlines_.pop_back();
    const auto it = endpoints_.find(entry.endpoint_id);
    // Entries are not removed when an offer is answered or ended, so stale ones are discarded
    // here. If job J1 was replaced by J2 under the same endpoint id, J1's entry finds a different
    // job id and leaves J2 to its own deadline.
    if (it == endpoints_.end() || it->second.job_id != entry.job_id || it->second.answered) {
        return false;
    }
    const EndpointState record = it->second;
    endpoints_.erase(it);
    RemoveEndpointFromSessionLocked(record);
    // The steps below call the manager and PeerEnded, and a retry locks `mutex_` itself, which
    // would deadlock if it were still held here.
    lock.unlock();
    // The start job is withdrawn from its node as well, so that the node does not go on
    // working on (or later report about) an endpoint the browser no longer waits for.
    int status = 0;
    manager_.CancelJobJson(
        CanText::Dump({{"job_id", record.job_id}, {"reason", "rtc_offer_timeout"}}), &status);
    manager_.RemoveJobHandler(record.job_id);
    error_->warn(
        "External RTC offer timed out, trying next RTC node (endpoint_id: {}, node_id: "
        "{}, peer_id: {}, scope: {}, timeout_ms: {})",
        record.endpoint_id, record.node_id, record.peer_id, record.scope, OfferTimeoutMs());
    // Unlike a refused submit, this start job was accepted and the node may already hold the
    // endpoint, so a stop is sent before the next node is tried.
    TryNextOfferNode(record, "timeout", true);
    lock.lock();
    return true;
}

}  // namespace Processor
