/*
 * Keeps the table of peer connections and runs the work around it: configuration, candidates,
 * statistics, keyframe requests and removal. `peers_mutex` guards the table, and peers are copied
 * or moved out of it so that connections are closed and tracks asked for keyframes with it
 * released. Keyframe requests and clean-ups each have a queue, a mutex and a draining flag, and a
 * task on their own worker empties the queue. A peer leaves in a fixed order: out of the table,
 * `active` cleared, clean-up queued, then closed on the worker.
 */
#include "rtc/bridge/LibDataChannelBridge.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <set>

#include "common/Config.h"
#include "common/Settings.h"
#include "common/WorkQueue.h"

namespace RTC {

namespace {

// spdlog::get gives null for a name nobody registered, so the default logger stands in and callers
// can use the result unchecked.
std::shared_ptr<spdlog::logger> get_logger(const char* name) {
    auto logger = spdlog::get(name);
    return logger ? logger : spdlog::default_logger();
}

// The peer layer's logger is process-wide, so it is connected once however many bridges are
// constructed.
std::once_flag g_log_once;

void connect_peer_layer_log() {
    std::call_once(g_log_once, [] {
        rtc::InitLogger(rtc::LogLevel::Warning, [](rtc::LogLevel level, std::string message) {
            if (level == rtc::LogLevel::Error || level == rtc::LogLevel::Fatal ||
                level == rtc::LogLevel::None) {
                get_logger("Error")->error("libdatachannel: {}", message);
            } else {
                get_logger("System")->warn("libdatachannel: {}", message);
            }
        });
    });
}

// A bind address given as a host name becomes the IPv4 literal it resolves to; the peer layer
// binds literals only. Resolved once per peer connection, never on the media path.
std::string resolve_bind_address(const std::string& address) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1 ||
        inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        return address;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // A failed lookup hands the name back unchanged, so the caller gets no sign of the failure
    // here.
    if (getaddrinfo(address.c_str(), nullptr, &hints, &res) != 0 || !res) return address;
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = res->ai_family == AF_INET
                          ? static_cast<const void*>(
                                &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr)
                          : static_cast<const void*>(
                                &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr);
    // The text has to be written before the list is freed, because `src` points into it.
    inet_ntop(res->ai_family, src, text, sizeof text);
    freeaddrinfo(res);
    return text;
}

}  // namespace

// Milliseconds on the steady clock, which wall-clock changes do not move. The values serve for
// differences within this process and are not dates.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Joins the four parts with "|", for example "s1|p2|room|video"; the 3 in the reserve is for the
// separators. The owner comes first because EndOwner finds its peers by that prefix.
std::string make_peer_key(std::string_view owner, const std::string& peer_id,
                          const std::string& conference_tag, const std::string& scope) {
    std::string key;
    key.reserve(owner.size() + peer_id.size() + conference_tag.size() + scope.size() + 3);
    key.append(owner).append("|").append(peer_id).append("|").append(conference_tag);
    key.append("|").append(scope);
    return key;
}

std::string make_peer_key(const PeerPtr& peer) {
    if (!peer) return {};
    return make_peer_key(peer->owner, peer->peer_id, peer->conference_tag, peer->scope);
}

// `error_mutex` guards the string alone, since GetBridgeStats may be copying it on another thread.
// Only the latest error is kept.
void record_peer_error(const PeerPtr& peer, std::string text) {
    if (!peer) return;
    std::lock_guard lock(peer->error_mutex);
    peer->last_error = std::move(text);
}

// Compares just the candidate line, mid and index; the owner, peer, conference and scope fields
// play no part.
bool same_ice_candidate(const LocalIceCandidate& a, const LocalIceCandidate& b) {
    return a.candidate == b.candidate && a.sdp_mid == b.sdp_mid &&
           a.sdp_mline_index == b.sdp_mline_index;
}

bool is_audio_scope(std::string_view scope) {
    return scope == "audio" || scope == "audio-subscribe";
}

rtc::Configuration make_webrtc_configuration() {
    rtc::Configuration config;
    auto system = get_logger("System");
    auto error = get_logger("Error");
    // Threads carrying the peers' ICE and DTLS-SRTP (0: the peer layer's default); applies to
    // the peers made from now on.
    const int loops = Common::Read(Common::Settings::kWebRtcLoops);
    // Zero and negative settings both become 0, so a negative number never turns into a huge
    // unsigned count.
    rtc::SetLoopCount(loops > 0 ? static_cast<unsigned>(loops) : 0);
    const std::string bind =
        Common::GetEnvConfigString("MV_WEBRTC_BIND_ADDRESS", "WebRTC", "BindAddress", "");
    if (!bind.empty()) {
        config.bindAddress = resolve_bind_address(bind);
        system->info("WebRTC bind address configured: {}", bind);
    }
    // The default of -1 lies outside 0 to 65535, so a missing setting and an out-of-range one are
    // treated alike below.
    const int begin =
        Common::GetEnvConfigInt("MV_WEBRTC_PORT_RANGE_BEGIN", "WebRTC", "PortRangeBegin", -1);
    const int end = Common::GetEnvConfigInt("MV_WEBRTC_PORT_RANGE_END", "WebRTC", "PortRangeEnd", -1);
    const bool beginSet = begin >= 0 && begin <= 65535;
    const bool endSet = end >= 0 && end <= 65535;
    if (!beginSet && !endSet) return config;
    if (beginSet && endSet && end >= begin) {
        config.portRangeBegin = static_cast<uint16_t>(begin);
        config.portRangeEnd = static_cast<uint16_t>(end);
        system->info("WebRTC UDP port range configured: {}-{}", begin, end);
        // Both ends belong to the range, hence the 1: 50000-50098 gives 99 ports and warns,
        // 50000-50099 gives 100 and does not. The range is applied either way.
        const int count = end - begin + 1;
        if (count <= 99) {
            error->warn(
                "WebRTC UDP port range is very small: {}-{} ({} ports). Each WebRTC "
                "PeerConnection needs a UDP port; increase the range or ICE gathering will fail "
                "under load.",
                begin, end, count);
        }
        return config;
    }
    // Reached when only one end is usable or when the end lies below the beginning. The
    // configuration keeps its default ports, and an unusable end is logged as an empty string.
    error->warn(
        "Ignoring invalid WebRTC UDP port range (MV_WEBRTC_PORT_RANGE_BEGIN={}, "
        "MV_WEBRTC_PORT_RANGE_END={})",
        beginSet ? std::to_string(begin) : "", endSet ? std::to_string(end) : "");
    return config;
}

std::unique_ptr<ILibDataChannelBridge> CreateLibDataChannelBridge() {
    return std::make_unique<LibDataChannelBridge>();
}

LibDataChannelBridge::LibDataChannelBridge()
    : system_logger(get_logger("System")), error_logger(get_logger("Error")) {
    connect_peer_layer_log();
    // One drain task at most waits in each queue (the flags above), so a capacity of one
    // refuses nothing before Stop.
    keyframe_worker = std::make_unique<Common::WorkQueue>("bridge keyframe", 1, 1);
    cleanup_worker = std::make_unique<Common::WorkQueue>("bridge cleanup", 1, 1);
}

LibDataChannelBridge::~LibDataChannelBridge() {
    {
        std::lock_guard lock(keyframe_mutex);
        // Set under the same mutex that enqueueKeyframeRequest takes, so no request can enter the
        // queue after it has been cleared here.
        keyframe_stop = true;
        keyframe_queue.clear();
    }
    // A drain under way finds the queue empty; one still waiting is dropped.
    keyframe_worker->Stop(std::chrono::steady_clock::now());

    std::vector<PeerPtr> all;
    {
        std::unique_lock lock(peers_mutex);
        // The peers are moved out first so that the table is unlocked while they are flagged and
        // queued. From here findPeer finds nothing, and a late removePeer has no entry to erase.
        for (auto& [key, peer] : peers) all.push_back(std::move(peer));
        peers.clear();
    }
    for (const auto& peer : all) {
        if (peer) peer->active.store(false);
        // A peer whose clean-up was queued earlier is skipped through its `cleanup_queued` flag.
        // This must come before the worker's Stop, which runs only what is already queued.
        enqueueCleanup(peer);
    }
    // Every clean-up queued so far runs before the worker is joined.
    cleanup_worker->Stop(std::chrono::steady_clock::time_point::max());
    // Every peer connection is closed now; a handler the layer's thread was still running
    // refers to this bridge, so wait it out before the members go.
    rtc::Synchronize();
}

// The pointer is copied under the shared lock, so a removal right afterwards does not change what
// the caller holds. The peer may therefore already be inactive when it is used.
PeerPtr LibDataChannelBridge::findPeer(const std::string& key) const {
    std::shared_lock lock(peers_mutex);
    auto it = peers.find(key);
    return it == peers.end() ? nullptr : it->second;
}

// ---- keyframe requests ----

LibDataChannelBridge::KeyframeRequest LibDataChannelBridge::KeyframeRequest::ForPublisher(
    PeerPtr peer, std::string_view reason, uint32_t receiver_ssrc, uint32_t last_recv_seq) {
    // The reason is copied into a string because the request waits in a queue and may outlive the
    // text that the caller's view points to.
    return {Kind::Publisher, std::move(peer), std::string(reason), receiver_ssrc, last_recv_seq};
}

LibDataChannelBridge::KeyframeRequest LibDataChannelBridge::KeyframeRequest::ForSubscriber(
    PeerPtr peer, std::string_view reason) {
    // The two zeros are placeholders: processKeyframeRequest takes the receiver SSRC from the
    // subscriber itself and passes 0 as the sequence number.
    return {Kind::Subscriber, std::move(peer), std::string(reason), 0, 0};
}

void LibDataChannelBridge::enqueueKeyframeRequest(KeyframeRequest request) {
    if (!request.peer) return;
    {
        std::lock_guard lock(keyframe_mutex);
        if (keyframe_stop) return;
        for (auto& queued : keyframe_queue) {
            // Coalesced: one pending request per peer and kind, keeping its place.
            if (queued.kind == request.kind && queued.peer == request.peer) {
                // The newer reason, receiver SSRC and sequence number replace the waiting ones. No
                // task is posted, since an entry still in the queue already has a drain coming or
                // was left by a refused post.
                queued = std::move(request);
                return;
            }
        }
        // A full queue gives up its oldest request in favour of the new one, so the queue never
        // grows past the limit.
        if (keyframe_queue.size() >= kKeyframeQueueLimit) keyframe_queue.pop_front();
        keyframe_queue.push_back(std::move(request));
        // While the flag is set, a drain is waiting or running and will look at the queue again
        // under this mutex before it ends. The request just added is therefore seen without a
        // second task.
        if (keyframe_draining) return;
        keyframe_draining = true;
    }
    if (!keyframe_worker->TryPost([this] { drainKeyframeRequests(); })) {
        std::lock_guard lock(keyframe_mutex);
        // The post was refused, so no drain will clear the flag. Left set, it would keep every
        // later request from posting one.
        keyframe_draining = false;
    }
}

void LibDataChannelBridge::drainKeyframeRequests() {
    while (true) {
        KeyframeRequest request;
        {
            std::lock_guard lock(keyframe_mutex);
            if (keyframe_queue.empty()) {
                // Cleared under the same lock that found the queue empty. If the lock were
                // released in between, a request could be added, see the flag still set and wait
                // with no drain to take it.
                keyframe_draining = false;
                return;
            }
            request = std::move(keyframe_queue.front());
            keyframe_queue.pop_front();
        }
        // The request is handled with `keyframe_mutex` free, so others can queue meanwhile.
        // Exceptions are caught per request: one that left the loop would skip the remaining
        // requests and leave `keyframe_draining` set.
        try {
            processKeyframeRequest(request);
        } catch (const std::exception& e) {
            error_logger->warn("WebRTC keyframe request worker failed (reason: {}, error: {})",
                               request.reason, e.what());
        } catch (...) {
            error_logger->warn("WebRTC keyframe request worker failed (reason: {}, error: unknown)",
                               request.reason);
        }
    }
}

// A publisher request goes straight to its peer. A subscriber request is first turned into the
// video publishers of the same conference that share its device id or its author SSRC, and each of
// them is asked. For a subscriber with device 7 and SSRC 100, a publisher with device 7 and SSRC
// 200 matches, and so does one with device 9 and SSRC 100.
void LibDataChannelBridge::processKeyframeRequest(const KeyframeRequest& request) {
    const PeerPtr& peer = request.peer;
    if (request.kind == KeyframeRequest::Kind::Publisher) {
        requestKeyframeOnPublisherNow(peer, request.reason, request.receiver_ssrc,
                                      request.last_recv_seq);
        return;
    }
    if (!peer->is_video_subscribe) return;
    std::vector<PeerPtr> publishers;
    {
        // The matches are copied out under the shared lock, and the tracks are asked after it is
        // released, so a slow track does not hold up changes to the table.
        std::shared_lock lock(peers_mutex);
        for (const auto& [key, p] : peers) {
            if (p && !p->subscriber && p->is_video &&
                p->conference_tag == peer->conference_tag &&
                (p->device_id == peer->device_id || p->author_ssrc == peer->author_ssrc)) {
                publishers.push_back(p);
            }
        }
    }
    if (publishers.empty()) {
        system_logger->info(
            "WebRTC publisher keyframe request skipped, publisher not found (subscriber_peer_id: "
            "{}, conference: {}, device_id: {}, author_ssrc: {}, receiver_ssrc: {}, reason: {})",
            peer->peer_id, peer->conference_tag, peer->device_id, peer->author_ssrc,
            peer->receiver_ssrc, request.reason);
        return;
    }
    for (const auto& p : publishers) {
        requestKeyframeOnPublisherNow(p, request.reason, peer->receiver_ssrc, 0);
    }
}

void LibDataChannelBridge::requestKeyframeOnPublisherNow(const PeerPtr& publisher,
                                                         std::string_view reason,
                                                         uint32_t receiver_ssrc,
                                                         uint32_t last_recv_seq) {
    if (!publisher || !publisher->is_video) return;
    try {
        const int64_t now = now_ms();
        // These two reasons skip the throttle but still try to stamp the time. If another thread
        // stamps it first, that time stands and the request goes ahead all the same.
        if (reason == "subscriber-open" || reason == "first-translator-rtp") {
            int64_t seen = publisher->keyframe_requested_ms.load();
            publisher->keyframe_requested_ms.compare_exchange_strong(seen, now);
        } else {
            int64_t seen = publisher->keyframe_requested_ms.load();
            while (true) {
                if (now - seen < kKeyframeThrottleMs) return;
                // A failed exchange reloads `seen`, and the throttle is tested again against the
                // new time. When several threads race, one stamps the time and the others then
                // find it too recent and return.
                if (publisher->keyframe_requested_ms.compare_exchange_weak(seen, now)) break;
            }
        }
        // Counts the tracks that accepted the request. The time is already stamped by now, so a
        // request that reaches no track still holds back the throttled ones that follow.
        size_t sent = 0;
        for (const auto& track : publisher->GetTracks()) {
            if (!track || !track->isOpen()) continue;
            if (track->requestKeyframe()) {
                ++sent;
            } else {
                system_logger->trace(
                    "WebRTC publisher keyframe request skipped by media handler (key: {}, "
                    "receiver_ssrc: {}, reason: {})",
                    publisher->key, receiver_ssrc, reason);
            }
        }
        // Zero also covers open tracks whose handler declined, not just the absence of open tracks
        // that the text names.
        if (sent == 0) {
            system_logger->trace(
                "WebRTC publisher keyframe request skipped, no open tracks (peer_id: {}, "
                "device_id: {}, author_ssrc: {}, receiver_ssrc: {}, reason: {})",
                publisher->peer_id, publisher->device_id, publisher->author_ssrc, receiver_ssrc,
                reason);
        } else {
            system_logger->info(
                "WebRTC publisher keyframe requested (peer_id: {}, device_id: {}, author_ssrc: "
                "{}, receiver_ssrc: {}, last_recv_seq: {}, reason: {}, tracks: {})",
                publisher->peer_id, publisher->device_id, publisher->author_ssrc, receiver_ssrc,
                last_recv_seq, reason, sent);
        }
    } catch (const std::exception& e) {
        error_logger->warn(
            "WebRTC publisher keyframe request failed (key: {}, receiver_ssrc: {}, reason: {}, "
            "error: {})",
            publisher->key, receiver_ssrc, reason, e.what());
    } catch (...) {
        error_logger->warn(
            "WebRTC publisher keyframe request failed (key: {}, receiver_ssrc: {}, reason: {}, "
            "error: unknown)",
            publisher->key, receiver_ssrc, reason);
    }
}

// Asks again when a requested keyframe has not shown up. Nothing happens if an IDR was seen at or
// after the request, or if the request or the last retry is younger than kKeyframeRetryMs. With a
// request at 5000, a last IDR at 4000 leaves it pending, while one at 5000 settles it.
void LibDataChannelBridge::keyframeRetryCheck(const PeerPtr& peer, int64_t now, uint16_t seq) {
    const int64_t requested = peer->keyframe_requested_ms.load(std::memory_order_relaxed);
    int64_t retry = peer->keyframe_retry_ms.load(std::memory_order_relaxed);
    if (requested <= peer->last_idr_ms.load(std::memory_order_relaxed) ||
        now - requested < kKeyframeRetryMs || now - retry < kKeyframeRetryMs) {
        return;
    }
    // Threads that read the same retry time compete here, and only the one that replaces it goes
    // on, so one interval gives one retry.
    if (!peer->keyframe_retry_ms.compare_exchange_strong(retry, now)) return;
    const uint32_t count = peer->keyframe_retries.fetch_add(1) + 1;
    // Logs the first retry and then every tenth (1, 10, 20), which keeps a publisher that never
    // answers from flooding the log.
    if (count == 1 || count % 10 == 0) {
        system_logger->warn(
            "WebRTC H264 keyframe not observed after PLI, retrying (key: {}, device_id: {}, "
            "author_ssrc: {}, retry: {}, requested_age_ms: {})",
            peer->key, peer->device_id, peer->author_ssrc, count, now - requested);
    }
    // This reason is not exempt from the throttle. Once the request passes it,
    // `keyframe_requested_ms` is renewed and the wait for an IDR starts over.
    enqueueKeyframeRequest(KeyframeRequest::ForPublisher(peer, "keyframe-not-observed", 0, seq));
}

// ---- removal, candidates, statistics ----

void LibDataChannelBridge::removePeer(const std::string& key, const PeerPtr& peer) {
    if (!peer) return;
    {
        std::unique_lock lock(peers_mutex);
        auto it = peers.find(key);
        // The key may by now belong to a newer peer, so the entry is erased only if it is still
        // this one. The given peer is cleaned up in both cases.
        if (it != peers.end() && it->second == peer) peers.erase(it);
    }
    peer->active.store(false);
    enqueueCleanup(peer);
}

void LibDataChannelBridge::enqueueCleanup(const PeerPtr& peer) {
    // The exchange lets only the first caller through, so a peer that is removed, ended and caught
    // by the destructor is still queued just once.
    if (!peer || peer->cleanup_queued.exchange(true)) return;
    {
        std::lock_guard lock(cleanup_mutex);
        cleanup_queue.push_back(peer);
        // The same hand-over as for keyframe requests, but this queue has no limit and drops
        // nothing, because a lost entry would leave a connection open.
        if (cleanup_draining) return;
        cleanup_draining = true;
    }
    // Refused only once the bridge is going, after its last clean-up was queued.
    if (!cleanup_worker->TryPost([this] { drainCleanups(); })) {
        std::lock_guard lock(cleanup_mutex);
        cleanup_draining = false;
    }
}

// Closes the peers one by one on the clean-up worker, so removePeer, EndOwner and EndPeer return
// without waiting for it. `cleanup_mutex` is free during the closing, which lets further peers be
// queued. A failure is logged and the loop moves on to the next peer.
void LibDataChannelBridge::drainCleanups() {
    while (true) {
        PeerPtr peer;
        {
            std::lock_guard lock(cleanup_mutex);
            if (cleanup_queue.empty()) {
                cleanup_draining = false;
                return;
            }
            peer = std::move(cleanup_queue.front());
            cleanup_queue.pop_front();
        }
        if (!peer) continue;
        try {
            peer->active.store(false);
            if (peer->peer_connection) peer->peer_connection->close();
            if (peer->media_socket) peer->media_socket->Stop();
        } catch (const std::exception& e) {
            error_logger->warn("WebRTC peer cleanup failed (key: {}, error: {})", peer->key,
                               e.what());
        } catch (...) {
            error_logger->warn("WebRTC peer cleanup failed (key: {}, error: unknown)", peer->key);
        }
    }
}

void LibDataChannelBridge::EndOwner(std::string_view owner) {
    // The separator belongs to the prefix: owner "ab" matches "ab|p1|..." but not "abc|p1|...".
    const std::string prefix = std::string(owner) + "|";
    std::vector<PeerPtr> ended;
    {
        std::unique_lock lock(peers_mutex);
        for (auto it = peers.begin(); it != peers.end();) {
            if (it->first.compare(0, prefix.size(), prefix) == 0) {
                ended.push_back(std::move(it->second));
                // erase returns the next entry, so the loop steps forward itself only when it
                // keeps one. The pointer was moved out beforehand because the entry is gone
                // afterwards.
                it = peers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& peer : ended) {
        if (peer) peer->active.store(false);
        enqueueCleanup(peer);
    }
}

void LibDataChannelBridge::EndPeer(std::string_view owner, const std::string& peer_id,
                                   const std::string& conference_tag, const std::string& scope) {
    const std::string key = make_peer_key(owner, peer_id, conference_tag, scope);
    PeerPtr ended;
    {
        std::unique_lock lock(peers_mutex);
        if (auto it = peers.find(key); it != peers.end()) {
            ended = std::move(it->second);
            peers.erase(it);
        }
    }
    // No peer under this key means nothing to do, so ending the same peer twice is harmless.
    if (!ended) return;
    ended->active.store(false);
    enqueueCleanup(ended);
}

void LibDataChannelBridge::HandleBridgeIceCandidate(const IceCandidate& candidate) {
    const std::string key = make_peer_key(candidate.owner, candidate.peer_id,
                                          candidate.conference_tag, candidate.scope);
    const PeerPtr peer = findPeer(key);
    // A candidate that arrives before its peer is in the table, or after it has left, is logged
    // and dropped; it is not kept for later.
    if (!peer || !peer->peer_connection) {
        system_logger->warn("WebRTC ICE candidate ignored, peer not found (key: {})", key);
        return;
    }
    try {
        // An empty mid selects the constructor without one. `sdp_mline_index` is not passed on.
        rtc::Candidate c = candidate.sdp_mid.empty()
                               ? rtc::Candidate(candidate.candidate)
                               : rtc::Candidate(candidate.candidate, candidate.sdp_mid);
        peer->peer_connection->addRemoteCandidate(std::move(c));
    } catch (const std::exception& e) {
        error_logger->error("WebRTC ICE candidate handling failed (key: {}, error: {})", key,
                            e.what());
    }
}

// Builds one row per peer and the totals from those rows. The shared lock keeps the table
// unchanged throughout, but the counters are read one after another while media may be flowing, so
// a row is not an exact snapshot of one moment.
BridgeStats LibDataChannelBridge::GetBridgeStats() const {
    BridgeStats stats;
    std::set<std::string> conferences;
    std::shared_lock lock(peers_mutex);
    stats.peers = static_cast<uint32_t>(peers.size());
    for (const auto& [key, peer] : peers) {
        if (!peer) continue;
        (peer->subscriber ? stats.subscribers : stats.publishers) += 1;
        // Matches part of the scope, so "audio-subscribe" counts as an audio peer as well as a
        // subscriber.
        if (peer->scope.find("audio") != std::string::npos) ++stats.audio_peers;
        if (peer->scope.find("video") != std::string::npos) ++stats.video_peers;
        // The set counts each tag once, however many peers share it; peers without a tag add no
        // conference.
        if (!peer->conference_tag.empty()) conferences.insert(peer->conference_tag);
        BridgeStats::Peer row;
        row.owner = peer->owner;
        row.peer_id = peer->peer_id;
        row.conference_tag = peer->conference_tag;
        row.scope = peer->scope;
        row.device_id = peer->device_id;
        row.author_ssrc = peer->author_ssrc;
        row.receiver_ssrc = peer->receiver_ssrc;
        row.subscriber = peer->subscriber;
        row.active = peer->active.load();
        row.browser_rtp_packets = peer->browser_rtp_packets.load();
        row.translator_rtp_packets = peer->translator_rtp_packets.load();
        row.invalid_rtp_packets = peer->invalid_rtp_packets.load();
        // Packets the peer layer took for the end of a receive burst and then failed to send
        // count as failures too.
        row.send_failures = peer->send_failures.load() +
                            (peer->peer_connection ? peer->peer_connection->sendCounts().lost : 0);
        row.dropped_packets = peer->dropped_packets.load();
        row.last_browser_rtp_ms = peer->last_browser_rtp_ms.load();
        row.last_translator_rtp_ms = peer->last_translator_rtp_ms.load();
        row.udp_port = peer->media_socket ? peer->media_socket->GetBindedPort() : 0;
        {
            // Taken while `peers_mutex` is held. Code that holds `error_mutex` must therefore not
            // go on to lock the table, or the two could deadlock.
            std::lock_guard errorLock(peer->error_mutex);
            row.last_error = peer->last_error;
        }
        // Only peers still in the table are summed, so the totals can fall when a peer leaves.
        stats.browser_rtp_packets += row.browser_rtp_packets;
        stats.translator_rtp_packets += row.translator_rtp_packets;
        stats.invalid_rtp_packets += row.invalid_rtp_packets;
        stats.send_failures += row.send_failures;
        stats.dropped_packets += row.dropped_packets;
        stats.peer_stats.push_back(std::move(row));
    }
    stats.conferences = static_cast<uint32_t>(conferences.size());
    return stats;
}

}  // namespace RTC
