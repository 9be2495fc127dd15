// Offer handling and the peer connection's handlers.
#include <arpa/inet.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/Config.h"
#include "common/Settings.h"
#include "rtc/PliHandler.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpReceivingSession.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/RtpPacketizationConfig.h"
#include "rtc/bridge/LibDataChannelBridge.h"

namespace RTC {

namespace {

constexpr int kVideoBitrate = 3000;
// Indexed by the numeric state the handlers below get, so the order must follow the library's
// enums. The handlers check the range first and log unknown otherwise.
constexpr const char* kGatheringNames[] = {"new", "in-progress", "complete"};
constexpr const char* kIceNames[] = {"new",    "checking",     "connected", "completed",
                                     "failed", "disconnected", "closed"};

// True for an IPv4 literal in the private, loopback or link-local ranges. A host name, an IPv6
// address or an empty word does not parse and gives false.
bool is_private_ipv4(const std::string& word) {
    in_addr addr{};
    // inet_pton takes exactly four dotted decimals for AF_INET.
    if (inet_pton(AF_INET, word.c_str(), &addr) != 1) return false;
    // In host order a shift leaves just the network prefix to compare. For the 172 range 20 bits
    // are dropped and 12 kept: a second octet of 20 gives 172 * 16 + 1 and matches, while 32 gives
    // 172 * 16 + 2 and does not.
    const uint32_t a = ntohl(addr.s_addr);
    return (a >> 24) == 10 || (a >> 24) == 127 || (a >> 20) == (172u << 4 | 1) ||
           (a >> 16) == (192u << 8 | 168) || (a >> 16) == (169u << 8 | 254);
}

// What one video subscriber's NACKs may make its peer send again.
rtc::RtcpNackResponder::Limits NackLimitsFromSettings() {
    rtc::RtcpNackResponder::Limits limits;
    // Clamped before the cast, as a negative setting would turn into a huge unsigned limit: -1
    // becomes 1 here and 0 for the limit per second.
    limits.maxPerNack =
        static_cast<unsigned>(std::max(1, Common::Read(Common::Settings::kWebRtcNackMaxPerRequest)));
    limits.maxPerSecond =
        static_cast<unsigned>(std::max(0, Common::Read(Common::Settings::kWebRtcNackMaxPerSecond)));
    return limits;
}

}  // namespace

// Builds a peer for one browser offer and starts the answer. The context is filled first, then
// come the media socket, connection, track and handlers; after that the peer is put in the map and
// the offer applied. The answer does not come back from here but through onLocalDescription. True
// means the steps went through, false that an exception ended them.
bool LibDataChannelBridge::HandleBridgeOffer(const Offer& offer, BridgeCallbacks callbacks) {
    system_logger->info("WebRTC offer received (peer_id: {}, conference: {}, scope: {}, sdp_size: {})",
                        offer.peer_id, offer.conference_tag, offer.scope, offer.sdp.size());
    const std::string key =
        make_peer_key(offer.owner, offer.peer_id, offer.conference_tag, offer.scope);
    PeerPtr peer;
    try {
        peer = std::make_shared<PeerContext>();
        peer->owner = offer.owner;
        peer->peer_id = offer.peer_id;
        peer->conference_tag = offer.conference_tag;
        peer->scope = offer.scope;
        peer->device_id = offer.device_id;
        peer->author_ssrc = offer.author_ssrc;
        peer->receiver_ssrc = offer.receiver_ssrc;
        peer->translator_host = offer.translator_host.empty() ? "127.0.0.1" : offer.translator_host;
        peer->translator_port = offer.translator_port;
        peer->subscriber = offer.scope == "audio-subscribe" || offer.scope == "video-subscribe";
        peer->is_video = offer.scope == "video";
        peer->is_video_subscribe = offer.scope == "video-subscribe";
        peer->is_audio = is_audio_scope(offer.scope);
        peer->key = key;
        peer->on_answer = std::move(callbacks.on_answer);
        peer->on_local_candidate = std::move(callbacks.on_local_candidate);
        peer->on_peer_state = std::move(callbacks.on_peer_state);
        peer->on_video_profile_request = std::move(callbacks.on_video_profile_request);

        // Without a binding media_socket stays null, and the sending methods test for that, so the
        // offer is still answered but its media is not carried.
        if (offer.device_id == 0 || offer.author_ssrc == 0 || offer.translator_port == 0) {
            system_logger->warn(
                "WebRTC offer has no media binding, RTP will not be bridged (key: {}, device_id: "
                "{}, author_ssrc: {}, port: {})",
                key, offer.device_id, offer.author_ssrc, offer.translator_port);
        } else {
            // The peer owns the socket and the socket keeps this callback, so a strong pointer
            // would form a cycle that frees neither.
            std::weak_ptr<PeerContext> weak = peer;
            peer->media_socket = std::make_shared<LoopbackSocket>(
                [this, weak](const uint8_t* data, size_t size, const Common::RtpHeader* rtp) {
                    if (auto p = weak.lock()) onTranslatorDatagram(p, data, size, rtp);
                });
            bool started = false;
            try {
                peer->media_socket->Start(peer->translator_host, peer->translator_port);
                started = true;
            } catch (const std::exception& e) {
                // The offer goes on: the browser is answered and its peer simply carries no
                // media, as one without a binding; the binding line below shows port 0.
                error_logger->error(
                    "WebRTC media socket could not start, RTP will not be bridged (key: {}, "
                    "translator_host: {}, translator_port: {}, error: {})",
                    key, peer->translator_host, peer->translator_port, e.what());
            }
            // Goes out right after Start, ahead of anything else this method sends to the
            // translator; a socket that did not start must not be used.
            if (started) sendKeyPacket(peer, offer.proof_key);
            system_logger->info(
                "WebRTC media binding created (key: {}, device_id: {}, author_ssrc: {}, "
                "receiver_ssrc: {}, translator_host: {}, translator_port: {}, udp_port: {}, "
                "subscriber: {}, crypto: false)",
                key, peer->device_id, peer->author_ssrc, peer->receiver_ssrc, peer->translator_host,
                peer->translator_port, started ? peer->media_socket->GetBindedPort() : 0,
                peer->subscriber);
            if (!started) peer->media_socket.reset();
        }

        peer->peer_connection = std::make_shared<rtc::PeerConnection>(make_webrtc_configuration());
        PeerPtr envelopePublisher;
        std::optional<SdpCodecCandidate> envelope;
        // The track and the handlers must be in place before the descriptions are set below, since
        // setting them leads to the answer, the candidates and onTrack. envelopePublisher and
        // envelope stay empty unless this subscriber needs the publisher to change its H264
        // profile.
        addTrackForScope(peer, offer, envelopePublisher, envelope);
        installPeerHandlers(peer);

        PeerPtr displaced;
        {
            std::unique_lock lock(peers_mutex);
            auto& slot = peers[key];
            // A second offer under the same key takes the slot over; for a new key the slot is
            // null, and displaced with it. The older peer is moved out under the lock, then
            // stopped and queued for cleanup after the lock is released.
            displaced = std::move(slot);
            slot = peer;
        }
        if (displaced) {
            displaced->active.store(false);
            enqueueCleanup(displaced);
        }
        // Must follow the insertion above, as the method finds the peer by its key.
        if (peer->subscriber) sendReceiverAdjustingRtp(key);

        // The offer has to be applied first: setLocalDescription then makes the answer to it.
        peer->peer_connection->setRemoteDescription(
            rtc::Description(offer.sdp, rtc::Description::Type::Offer));
        peer->peer_connection->setLocalDescription();

        // Left until the descriptions were accepted, so an offer that fails above does not make
        // the publisher change its profile. The request carries the publisher's key, device and
        // SSRC, not the subscriber's, and takes just the codec values from envelope.
        if (envelopePublisher && envelope && envelopePublisher->on_video_profile_request) {
            VideoCodecProfileRequest request;
            request.peer_key = make_peer_key(envelopePublisher);
            request.conference_tag = envelopePublisher->conference_tag;
            request.device_id = envelopePublisher->device_id;
            request.author_ssrc = envelopePublisher->author_ssrc;
            request.profile_level_id = h264_profile_level_id(*envelope);
            request.packetization_mode = h264_packetization_mode(*envelope);
            request.fmtp = envelope->fmtp;
            system_logger->info(
                "WebRTC publisher H264 profile change requested (publisher_peer_id: {}, "
                "conference: {}, device_id: {}, profile_level_id: {}, packetization_mode: {})",
                envelopePublisher->peer_id, request.conference_tag, request.device_id,
                request.profile_level_id, request.packetization_mode);
            envelopePublisher->on_video_profile_request(request);
        }
        return true;
    } catch (const std::exception& e) {
        // peer is null here only if creating the context failed; otherwise the half-built peer is
        // taken out again.
        if (peer) removePeer(key, peer);
        error_logger->error(
            "WebRTC offer handling failed (peer_id: {}, conference: {}, scope: {}, error: {})",
            offer.peer_id, offer.conference_tag, offer.scope, e.what());
        if (std::string_view(e.what()).find("Failed to gather local ICE candidates") !=
            std::string_view::npos) {
            error_logger->error(
                "WebRTC ICE gathering failed before local candidates were produced. Check that "
                "[WebRTC] PortRangeBegin/PortRangeEnd has enough free UDP ports and that the "
                "same UDP range is open in firewall/NAT.");
        }
    }
    return false;
}

// Adds the one local track the scope calls for. Directions are the server's, so a subscribe scope
// is SendOnly and a publishing one RecvOnly; another scope gets no track here. The codec is chosen
// first, because the payload type it yields goes into the description, the peer and the handlers.
void LibDataChannelBridge::addTrackForScope(const PeerPtr& peer, const Offer& offer,
                                            PeerPtr& envelopePublisher,
                                            std::optional<SdpCodecCandidate>& envelope) {
    using Dir = rtc::Description::Direction;
    // The callbacks below are kept by a track which the peer keeps, so they hold the peer weakly
    // and do nothing once it is gone.
    const std::weak_ptr<PeerContext> weak = peer;
    const std::string& scope = peer->scope;
    uint8_t pt = 0;
    if (scope == "audio" || scope == "audio-subscribe") {
        const bool send = scope == "audio-subscribe";
        rtc::Description::Audio audio("0", send ? Dir::SendOnly : Dir::RecvOnly);
        const bool matched = add_audio_codec_from_offer(audio, offer.sdp, pt);
        peer->audio_payload_type.store(pt);
        if (send && peer->author_ssrc != 0) audio.addSSRC(peer->author_ssrc, "audio-send");
        auto track = peer->peer_connection->addTrack(audio);
        // The reporter knows its stream by SSRC, payload type and clock rate; at 48000 ticks a
        // second, a 20 ms audio frame is 960 ticks. With SSRC 0 there is no stream to report on.
        if (send && peer->author_ssrc != 0) {
            track->setMediaHandler(std::make_shared<rtc::RtcpSrReporter>(
                std::make_shared<rtc::RtpPacketizationConfig>(peer->author_ssrc, "audio-send", pt,
                                                              48000)));
        }
        track->onOpen([this, weak, send] {
            auto p = weak.lock();
            if (!p) return;
            system_logger->info("WebRTC audio {} track opened (key: {})",
                                send ? "send" : "receive", p->key);
            if (send) sendReceiverAdjustingRtp(p->key);
        });
        if (!send) installBrowserMediaHandler(peer, track);
        peer->AddTrack(track);
        system_logger->info(
            "WebRTC audio {} track prepared (key: {}, mid: {}, payload_type: {}, "
            "matched_offer_codec: {})",
            send ? "send" : "receive", peer->key, track->mid(), pt, matched);
        return;
    }
    if (scope == "video" || scope == "video-subscribe") {
        const bool send = scope == "video-subscribe";
        rtc::Description::Video video("0", send ? Dir::SendOnly : Dir::RecvOnly);
        // Stored before the choice, since chooseSubscriberH264 reads the peer's own list as one of
        // those to satisfy.
        peer->h264_candidates = get_h264_candidates(offer.sdp);
        peer->selected_h264 = send ? chooseSubscriberH264(peer, envelopePublisher, envelope)
                                   : select_h264_candidate(peer->h264_candidates);
        const bool matched = add_video_codec(video, peer->selected_h264, pt);
        peer->video_payload_type.store(pt);
        video.setBitrate(kVideoBitrate);
        if (send && peer->author_ssrc != 0) video.addSSRC(peer->author_ssrc, "video-send");
        auto track = peer->peer_connection->addTrack(video);
        if (!send) {
            track->setMediaHandler(std::make_shared<rtc::RtcpReceivingSession>());
            track->onOpen([this, weak] {
                auto p = weak.lock();
                if (!p) return;
                system_logger->info("WebRTC video receive track opened (key: {})", p->key);
                enqueueKeyframeRequest(KeyframeRequest::ForPublisher(p, "publisher-open", 0, 0));
            });
            installBrowserMediaHandler(peer, track);
        } else {
            if (peer->author_ssrc != 0) {
                auto reporter = std::make_shared<rtc::RtcpSrReporter>(
                    std::make_shared<rtc::RtpPacketizationConfig>(peer->author_ssrc, "video-send",
                                                                  pt, 90000));
                // The chain is reporter, NACK responder, then the PLI handler. It is installed
                // before chainMediaHandler runs, because setMediaHandler replaces what is there
                // and would drop a PLI handler added earlier.
                reporter->addToChain(
                    std::make_shared<rtc::RtcpNackResponder>(512, NackLimitsFromSettings()));
                track->setMediaHandler(reporter);
            }
            track->chainMediaHandler(std::make_shared<rtc::PliHandler>([this, weak] {
                auto p = weak.lock();
                if (!p) return;
                system_logger->info(
                    "WebRTC browser PLI received (key: {}, device_id: {}, author_ssrc: {}, "
                    "receiver_ssrc: {})",
                    p->key, p->device_id, p->author_ssrc, p->receiver_ssrc);
                enqueueKeyframeRequest(KeyframeRequest::ForSubscriber(p, "browser-rtcp"));
            }));
            track->onOpen([this, weak] {
                auto p = weak.lock();
                if (!p) return;
                system_logger->info("WebRTC video send track opened (key: {})", p->key);
                // The bare RTP packet goes to the translator first, then a keyframe is asked for
                // in two ways: directly as RTCP to the translator and through
                // enqueueKeyframeRequest.
                sendReceiverAdjustingRtp(p->key);
                sendReceiverForceKeyFrame(p->key);
                enqueueKeyframeRequest(KeyframeRequest::ForSubscriber(p, "subscriber-open"));
            });
        }
        peer->AddTrack(track);
        system_logger->info(
            "WebRTC video {} track prepared (key: {}, mid: {}, payload_type: {}, "
            "matched_offer_codec: {}, selected_fmtp: {})",
            send ? "send" : "receive", peer->key, track->mid(), pt, matched,
            peer->selected_h264 ? peer->selected_h264->fmtp : "");
    }
}

// Picks the H264 format for a new subscriber with the other subscribers of the same publisher in
// mind. It gathers their candidate lists, asks for an envelope over them, then takes the
// subscriber's candidate that fits. If the envelope differs from what the publisher has selected,
// the two output parameters name the publisher and the format to ask it for.
std::optional<SdpCodecCandidate> LibDataChannelBridge::chooseSubscriberH264(
    const PeerPtr& peer, PeerPtr& envelopePublisher, std::optional<SdpCodecCandidate>& envelope) {
    // The new peer's list is put in by hand, as HandleBridgeOffer adds the peer to the map later.
    std::vector<SdpCodecList> lists{peer->h264_candidates};
    PeerPtr publisher;
    {
        std::shared_lock lock(peers_mutex);
        for (const auto& [k, p] : peers) {
            if (!p || p->conference_tag != peer->conference_tag) continue;
            // A known device id decides alone: with 7, a peer of device 7 matches whatever its
            // SSRC is. With 0 the author SSRC is compared instead.
            const bool same = peer->device_id != 0 ? p->device_id == peer->device_id
                                                   : p->author_ssrc == peer->author_ssrc;
            if (!same) continue;
            if (!p->subscriber && p->is_video) publisher = p;
            if (p->is_video_subscribe && !p->h264_candidates.empty()) {
                lists.push_back(p->h264_candidates);
            }
        }
    }
    std::optional<SdpCodecCandidate> choice;
    if (publisher && !publisher->h264_candidates.empty()) {
        auto env = select_h264_publisher_envelope(publisher->h264_candidates,
                                                  publisher->selected_h264, lists);
        if (env) {
            choice = select_compatible_h264_subscriber_candidate(*env, peer->h264_candidates);
            const std::string current = publisher->selected_h264
                                            ? h264_candidate_fingerprint(*publisher->selected_h264)
                                            : "";
            const std::string wanted = h264_candidate_fingerprint(*env);
            if (choice && current != wanted) {
                std::lock_guard lock(publisher->state_mutex);
                // Remembers what was already asked for. If the publisher runs A and two
                // subscribers both lead to B, the first stores B and causes a request; the second
                // finds B stored and causes none. Test and store share one lock, so two offers at
                // once cannot both ask.
                if (publisher->requested_profile_fingerprint != wanted) {
                    publisher->requested_profile_fingerprint = wanted;
                    envelopePublisher = publisher;
                    envelope = env;
                }
            }
        }
    }
    // With no publisher yet, or no common format, the subscriber gets a choice from its own list.
    // The warning is for a publisher that is there but whose stream may not suit this subscriber.
    if (!choice) {
        choice = select_h264_candidate(peer->h264_candidates);
        if (publisher) {
            error_logger->warn(
                "WebRTC H264 compatibility envelope not found (publisher_peer_id: {}, "
                "subscriber_peer_id: {}, conference: {}, device_id: {}, publisher_fmtp: {}, "
                "subscriber_candidates: {})",
                publisher->peer_id, peer->peer_id, peer->conference_tag, peer->device_id,
                publisher->selected_h264 ? publisher->selected_h264->fmtp : "",
                peer->h264_candidates.size());
        }
    }
    return choice;
}

void LibDataChannelBridge::installBrowserMediaHandler(const PeerPtr& peer,
                                                      const std::shared_ptr<rtc::Track>& track) {
    const std::weak_ptr<PeerContext> weak = peer;
    track->onMessage(
        [this, weak](rtc::binary data) {
            auto p = weak.lock();
            if (!p) return;
            bridgeRtpToTranslator(p, p->key, reinterpret_cast<const uint8_t*>(data.data()),
                                  data.size());
        },
        [](std::string) {});
}

// Connects the library's events to the methods below. The peer owns the connection, which keeps
// these callbacks, so each holds the peer weakly.
void LibDataChannelBridge::installPeerHandlers(const PeerPtr& peer) {
    const std::weak_ptr<PeerContext> weak = peer;
    auto& pc = *peer->peer_connection;
    pc.onLocalDescription([this, weak](rtc::Description description) {
        if (auto p = weak.lock()) onLocalDescription(p, description);
    });
    pc.onLocalCandidate([this, weak](rtc::Candidate candidate) {
        if (auto p = weak.lock()) onLocalCandidate(p, candidate);
    });
    pc.onGatheringStateChange([this, weak](rtc::PeerConnection::GatheringState state) {
        auto p = weak.lock();
        if (!p) return;
        const int s = static_cast<int>(state);
        size_t count = 0;
        {
            std::lock_guard lock(p->state_mutex);
            p->gathering_state = s;
            count = p->local_candidates.size();
        }
        system_logger->info(
            "WebRTC ICE gathering state changed (peer_id: {}, scope: {}, state: {}, "
            "local_candidates: {})",
            p->peer_id, p->scope, s >= 0 && s <= 2 ? kGatheringNames[s] : "unknown", count);
        // State 2 is complete in kGatheringNames: no candidate will follow, so the browser has
        // been given no address to connect to.
        if (s == 2 && count == 0) {
            error_logger->warn(
                "WebRTC ICE gathering completed without local candidates (peer_id: {}, scope: {})",
                p->peer_id, p->scope);
        }
    });
    pc.onIceStateChange([this, weak](rtc::PeerConnection::IceState state) {
        auto p = weak.lock();
        if (!p) return;
        const int s = static_cast<int>(state);
        system_logger->info("WebRTC ICE state changed (peer_id: {}, scope: {}, state: {})",
                            p->peer_id, p->scope, s >= 0 && s <= 6 ? kIceNames[s] : "unknown");
    });
    pc.onStateChange([this, weak](rtc::PeerConnection::State state) {
        if (auto p = weak.lock()) onPeerState(p, static_cast<int>(state));
    });
    pc.onTrack([this, weak](std::shared_ptr<rtc::Track> track) {
        auto p = weak.lock();
        if (!p) return;
        system_logger->info("WebRTC remote track received (key: {}, mid: {})", p->key,
                            track ? track->mid() : "");
        if (!track) return;
        const std::string medium = track->description().type();
        const bool known = p->scope == "audio" || p->scope == "video" || p->subscriber;
        if (known && medium != (p->is_audio ? "audio" : "video")) {
            // A section of the other medium than the scope's is refused (answered with port 0),
            // never carried to the scope's translator.
            error_logger->warn(
                "WebRTC offered section refused, its media type differs from the scope (key: {}, "
                "mid: {}, media: {})",
                p->key, track->mid(), medium);
            // Closed before AddTrack and before a message callback is set, so nothing from this
            // track reaches the bridge.
            track->close();
            return;
        }
        p->AddTrack(track);
        installBrowserMediaHandler(p, track);
    });
}

void LibDataChannelBridge::onLocalDescription(const PeerPtr& peer,
                                              const rtc::Description& description) {
    std::vector<LocalIceCandidate> queued;
    {
        std::lock_guard lock(peer->state_mutex);
        // Flag and copy belong in one lock section. A candidate stored earlier is in queued; a
        // later one sees answer_sent and is sent by onLocalCandidate. So none is lost and none
        // goes out twice.
        peer->answer_sent = true;
        queued = peer->local_candidates;
    }
    if (peer->on_answer) {
        peer->on_answer(Answer{peer->owner, peer->peer_id, peer->conference_tag, peer->scope,
                               description.generateSdp("\r\n")});
    }
    for (const auto& c : queued) {
        if (peer->on_local_candidate) peer->on_local_candidate(c);
    }
    system_logger->trace("WebRTC answer sent (peer_id: {}, scope: {}, queued_candidates: {})",
                         peer->peer_id, peer->scope, queued.size());
}

// Prepares one ICE candidate for the browser: puts in the advertised address if there is one,
// drops duplicates, then stores the candidate and, if answer_sent is set, hands it on at once.
// Otherwise onLocalDescription hands it on.
void LibDataChannelBridge::onLocalCandidate(const PeerPtr& peer, const rtc::Candidate& candidate) {
    std::string advertise =
        Common::GetEnvConfigString("MV_WEBRTC_ADVERTISE_ADDRESS", "WebRTC", "AdvertiseAddress", "");
    if (advertise.empty()) advertise = Common::GetEnvConfigString("MV_ADDR", "Network", "Address", "");
    std::string text = candidate.candidate();
    auto words = split_words(text);
    // A candidate's words are foundation, component, transport, priority, address and port, so
    // index 4 is the address. Just that word is replaced; the port stays as gathered, so the
    // advertised address must lead to the same port number. A shorter text keeps its words.
    if (words.size() > 4) {
        const std::string port = words.size() > 5 ? words[5] : "";
        if (!advertise.empty()) {
            system_logger->trace(
                "WebRTC local ICE candidate advertised (peer_id: {}, scope: {}, local: {}, "
                "advertised: {}, port: {})",
                peer->peer_id, peer->scope, words[4], advertise, port);
            words[4] = advertise;
            text.clear();
            for (size_t i = 0; i < words.size(); ++i) text.append(i ? " " : "").append(words[i]);
        } else if (is_private_ipv4(words[4])) {
            system_logger->warn(
                "WebRTC local ICE candidate is private; set MV_WEBRTC_ADVERTISE_ADDRESS for "
                "external browsers (peer_id: {}, scope: {}, address: {}, port: {})",
                peer->peer_id, peer->scope, words[4], port);
        }
    }
    // The candidate is handed on without the SDP attribute prefix: a=candidate:1 becomes
    // candidate:1.
    if (text.rfind("a=", 0) == 0) text.erase(0, 2);
    LocalIceCandidate local;
    local.owner = peer->owner;
    local.peer_id = peer->peer_id;
    local.conference_tag = peer->conference_tag;
    local.scope = peer->scope;
    local.candidate = std::move(text);
    // An empty mid falls back to 0, the mid addTrackForScope gives its tracks.
    local.sdp_mid = candidate.mid().empty() ? "0" : candidate.mid();
    local.sdp_mline_index = 0;
    bool inserted = true;
    bool sendNow = false;
    {
        std::lock_guard lock(peer->state_mutex);
        // Compared after the address is replaced, since candidates that differed as gathered can
        // be the same once advertised.
        for (const auto& c : peer->local_candidates) {
            if (same_ice_candidate(c, local)) inserted = false;
        }
        if (inserted) {
            peer->local_candidates.push_back(local);
            sendNow = peer->answer_sent;
        }
    }
    system_logger->trace(
        "WebRTC local ICE candidate prepared (peer_id: {}, scope: {}, inserted: {}, send_now: {}, "
        "candidate: {})",
        peer->peer_id, peer->scope, inserted, sendNow, local.candidate);
    if (sendNow && peer->on_local_candidate) peer->on_local_candidate(local);
}

void LibDataChannelBridge::onPeerState(const PeerPtr& peer, int state) {
    const std::string key = make_peer_key(peer);
    system_logger->info("WebRTC peer state changed (key: {}, state: {})", key, state);
    if (state != 4 && state != 5) return;
    if (peer->on_peer_state) {
        try {
            peer->on_peer_state(key, state);
        } catch (...) {
            // The gateway's trouble; the peer ends all the same.
        }
    }
    {
        std::unique_lock lock(peers_mutex);
        auto it = peers.find(key);
        // A newer offer may have put another peer under this key; comparing the pointers keeps
        // that one in the map.
        if (it != peers.end() && it->second == peer) peers.erase(it);
    }
    // Set before queuing, so packets still arriving are turned away while the peer waits for
    // cleanup.
    peer->active.store(false);
    enqueueCleanup(peer);
}

}  // namespace RTC
