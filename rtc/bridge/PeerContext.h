#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/PeerConnection.h"
#include "rtc/Track.h"
#include "rtc/bridge/H264KeyframeGate.h"
#include "rtc/bridge/ILibDataChannelBridge.h"
#include "rtc/bridge/LoopbackSocket.h"
#include "rtc/bridge/SdpCodec.h"

namespace RTC {

// One browser peer connection of the bridge. Always held through shared_ptr (peer table,
// clean-up queue, keyframe requests, running handlers); the peer layer's handlers and the
// socket's receive handler hold weak references.
//
// The identity fields, the socket, the peer connection and the callbacks are written only while
// the offer builds the record, before it enters the peer table; afterwards they are read-only.
struct PeerContext {
    std::string owner;
    std::string peer_id;
    std::string conference_tag;
    std::string scope;
    uint32_t device_id = 0;
    uint32_t author_ssrc = 0;
    uint32_t receiver_ssrc = 0;
    std::string translator_host = "127.0.0.1";
    uint16_t translator_port = 0;
    std::atomic<uint8_t> audio_payload_type{111};
    std::atomic<uint8_t> video_payload_type{96};
    SdpCodecList h264_candidates;
    std::optional<SdpCodecCandidate> selected_h264;
    std::string requested_profile_fingerprint;  // guarded by state_mutex
    bool subscriber = false;
    bool is_video = false;            // scope == "video"
    bool is_video_subscribe = false;  // scope == "video-subscribe"
    bool is_audio = false;            // "audio" or "audio-subscribe"

    std::shared_ptr<rtc::PeerConnection> peer_connection;
    std::shared_ptr<LoopbackSocket> media_socket;

    // Readers copy the track under track_mutex (never across a send); a remote track replaces it.
    std::shared_ptr<rtc::Track> GetTrack() const {
        std::lock_guard lock(track_mutex);
        return track;
    }
    std::vector<std::shared_ptr<rtc::Track>> GetTracks() const {
        std::lock_guard lock(track_mutex);
        return tracks;
    }
    void AddTrack(std::shared_ptr<rtc::Track> t) {
        std::lock_guard lock(track_mutex);
        tracks.push_back(t);
        track = std::move(t);
    }
    mutable std::mutex track_mutex;
    std::vector<std::shared_ptr<rtc::Track>> tracks;  // guarded by track_mutex
    std::shared_ptr<rtc::Track> track;                // guarded by track_mutex

    std::mutex state_mutex;
    bool answer_sent = false;                       // guarded by state_mutex
    int gathering_state = 0;                        // guarded by state_mutex
    std::vector<LocalIceCandidate> local_candidates;  // guarded by state_mutex

    std::function<void(const Answer&)> on_answer;
    std::function<void(const LocalIceCandidate&)> on_local_candidate;
    std::function<void(std::string_view, int)> on_peer_state;
    std::function<void(const VideoCodecProfileRequest&)> on_video_profile_request;

    std::atomic<uint64_t> browser_rtp_packets{0};
    std::atomic<uint64_t> translator_rtp_packets{0};
    std::atomic<uint64_t> invalid_rtp_packets{0};
    std::atomic<uint64_t> send_failures{0};
    std::atomic<uint64_t> dropped_packets{0};
    std::atomic<uint64_t> gate_dropped_packets{0};
    std::atomic<int64_t> last_browser_rtp_ms{0};
    std::atomic<int64_t> last_translator_rtp_ms{0};
    std::atomic<int64_t> keyframe_requested_ms{0};
    std::atomic<int64_t> last_idr_ms{0};
    std::atomic<int64_t> keyframe_retry_ms{0};
    std::atomic<uint32_t> keyframe_retries{0};
    std::atomic<bool> first_browser_rtp_logged{false};
    std::atomic<bool> first_translator_rtp_logged{false};
    std::atomic<bool> first_idr_logged{false};
    std::atomic<bool> first_translator_rtp_seen{false};
    std::atomic<bool> cleanup_queued{false};
    std::atomic<bool> active{true};

    H264KeyframeGate keyframe_gate{64, 262144};

    std::mutex error_mutex;
    std::string last_error;  // guarded by error_mutex

    std::string key;  // the peer key, fixed at creation
};

using PeerPtr = std::shared_ptr<PeerContext>;

}  // namespace RTC
