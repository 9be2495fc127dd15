// What nodes report about an endpoint (failure, answer, their candidates) and the browsers'
// candidates passed on to the node holding the endpoint.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/JsonParse.h"
#include "common/LogText.h"
#include "common/LogThrottle.h"
#include "common/Logger.h"
#include "common/Settings.h"
#include "processor/IWSSession.h"
#include "processor/can/CanManager.h"
#include "processor/can/CanText.h"
#include "processor/webrtc/CanRtcGatewayImpl.h"

namespace Processor {

using nlohmann::json;
using namespace CanRtc;

namespace {

// A member of the event's data: the default when missing, nullopt when of the wrong type.
std::optional<std::string> DataText(const json& data, const char* key, const std::string& def) {
    const auto it = data.find(key);
    if (it == data.end()) return def;
    // An explicit null is a wrong type too: {"scope": null} gives nullopt, and only an absent key
    // gives the default.
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Reads the line index leniently: absent is 0, a boolean is 0 or 1, and a fraction is cut towards
// zero, so 1.9 gives 1. A text, null, array or object gives nullopt, and the caller then drops the
// candidate.
std::optional<int32_t> DataIndex(const json& data) {
    const auto it = data.find("sdp_mline_index");
    if (it == data.end()) return 0;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_number_integer()) return static_cast<int32_t>(it->get<int64_t>());
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // Converting a double outside the int32_t range is undefined, so the range is checked
        // first. The bounds are exclusive and one past the limits because the cast truncates:
        // 2147483647.5 still fits as 2147483647. The negated form also rejects NaN, for which both
        // comparisons are false.
        if (!(v > -2147483649.0 && v < 2147483648.0)) return std::nullopt;
        return static_cast<int32_t>(v);
    }
    return std::nullopt;
}

// The "rtc.endpoint.ice" job that passes a browser's candidate to the node of its endpoint.
json IceJob(const Proto::WEBRTC_ICE_CANDIDATE::Command& candidate, const std::string& nodeId,
            const std::string& endpointId) {
    // The endpoint_id sent is the gateway's own key, not the browser's id; HandleCanEvent compares
    // the id in a node's event with that same key.
    return {{"job_id", MakeJobId("rtc-ice")},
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
}

}  // namespace

// Handles one event of a start job. A failure takes the endpoint out and moves the offer to the
// next node; an answer or a candidate is rebuilt as a browser command and written to the
// endpoint's session. Anything malformed, of another type or from an outdated attempt is dropped
// without a reply.
void CanRtcGatewayImpl::HandleCanEvent(const AttemptInfo& info, const std::string& text) {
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
            // The endpoint id alone is not enough: a newer attempt may live under the same key,
            // and a late failure of the old job must not remove it.
            if (it == endpoints_.end() || it->second.job_id != info.job_id) return;
            // Copied before the erase, which destroys the entry; both the session index update and
            // the retry below still need it.
            record = it->second;
            endpoints_.erase(it);
            RemoveEndpointFromSessionLocked(record);
        }
        // From here on the lock is released: mutex_ is not recursive, so a call that takes it
        // again would block forever.
        manager_.RemoveJobHandler(record.job_id);
        TryNextOfferNode(record, "worker_failed", true);
        return;
    }
    if (status != "answer" && status != "ice_candidate") return;
    // A node may leave the id out, in which case the attempt's own id stands in and the check
    // passes.
    const auto named = DataText(data, "endpoint_id", info.endpoint_id);
    if (!named || *named != info.endpoint_id) return;

    std::shared_ptr<IWSSession> session;
    std::string clientEndpointId;
    {
        std::lock_guard lock(mutex_);
        const auto it = endpoints_.find(info.endpoint_id);
        if (it == endpoints_.end() || it->second.job_id != info.job_id) return;
        if (status == "answer") it->second.answered = true;
        // The session comes from the table and not from info, because ReplaceSession may have
        // moved the endpoint to another session since the attempt began.
        session = it->second.session;
        clientEndpointId = it->second.client_endpoint_id;
    }
    if (!session) return;
    // Members the node leaves out are filled from the attempt, while one of a wrong type drops the
    // whole event.
    const auto node = DataText(data, "rtc_node_id", info.node_id);
    const auto scope = DataText(data, "scope", info.scope);
    const auto tag = DataText(data, "conference_tag", info.conference_tag);
    const auto peer = DataText(data, "peer_id", info.peer_id);
    if (!node || !scope || !tag || !peer) return;
    if (status == "answer") {
        const auto sdp = DataText(data, "sdp", "");
        if (!sdp) return;
        // The browser gets back the endpoint id it chose itself, as the gateway's key means
        // nothing to it.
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

// Finds the endpoint the candidate belongs to, counts the candidate against the limit and submits
// it as a job to the node. The table is only touched under mutex_; the logging and the job come
// after it is released.
void CanRtcGatewayImpl::HandleIceCandidate(std::shared_ptr<IWSSession> session,
                                           const Proto::WEBRTC_ICE_CANDIDATE::Command& candidate) {
    // A candidate that names a node yields that node or nothing; one that names none yields the
    // first node listed.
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
    const size_t most = static_cast<size_t>(
        std::max(0, Common::Read(Common::Settings::kCanMaxIceCandidatesPerEndpoint)));
    // Stays empty when no endpoint matches, which is what the check after the lock relies on.
    std::string endpointId;
    bool over = false;
    {
        std::lock_guard lock(mutex_);
        auto found = endpoints_.find(wanted);
        if (found == endpoints_.end()) {
            // An endpoint moved here from a replaced session keeps the id it was made with.
            for (auto it = endpoints_.begin(); it != endpoints_.end(); ++it) {
                const EndpointState& r = it->second;
                // The stored key still holds the old session's address, so the parts are compared
                // one by one with the record, whose session is up to date.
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
            // A limit of 0, or a negative setting raised to 0, means no limit. With a limit of 3
            // the counts 0, 1 and 2 let a candidate through, and the fourth finds 3 and is
            // dropped. Checking and counting under one lock keeps parallel candidates from passing
            // the limit together.
            over = most > 0 && found->second.candidates >= most;
            if (!over) ++found->second.candidates;
        }
    }
    // A candidate without an endpoint, say one whose endpoint has already ended, is dropped
    // silently.
    if (endpointId.empty()) return;
    if (over) {
        uint64_t suppressed = 0;
        // Being static, the throttle is shared by all endpoints, so a logged line names only the
        // peer whose drop was let through.
        static Common::LogThrottle dropLog;
        if (dropLog.Allow(suppressed)) {
            error_->warn(
                "External RTC ICE candidate dropped: the endpoint has {} already (peer_id: {}, "
                "scope: {}, suppressed: {})",
                most, Common::EscapeForLog(candidate.peer_id),
                Common::EscapeForLog(candidate.scope), suppressed);
        }
        return;
    }
    const json job = IceJob(candidate, nodeId, endpointId);
    int status = 0;
    const std::string reply = manager_.SubmitJobJson(CanText::Dump(job), &status);
    // A failed job is only logged: the candidate is not sent again, and it stays counted against
    // the limit.
    if (status != 200) {
        error_->warn("External RTC ICE job failed (peer_id: {}, scope: {}, ret: {}, response: {})",
                     candidate.peer_id, candidate.scope, status, reply);
    }
}

}  // namespace Processor
