#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "rtc/Candidate.h"
#include "rtc/Configuration.h"
#include "rtc/Description.h"
#include "rtc/Track.h"

namespace rtc {

// One WebRTC peer connection in the answering role: the remote side offers, this side
// answers. ICE runs in a libnice agent (full ICE, host candidates on the configured address and
// port range, one bundled component with rtcp-mux), DTLS 1.2 with use_srtp on top, then SRTP.
//
// Callbacks run on the layer's thread or on the thread whose call caused them (they may fire
// before that call returns); several may run at once. After close() only the Closed state
// change is still reported; then every callback is dropped.
class PeerConnection final {
public:
    enum class State : int {
        New = 0,
        Connecting = 1,
        Connected = 2,
        Disconnected = 3,
        Failed = 4,
        Closed = 5
    };
    enum class IceState : int {
        New = 0,
        Checking = 1,
        Connected = 2,
        Completed = 3,
        Failed = 4,
        Disconnected = 5,
        Closed = 6
    };
    enum class GatheringState : int { New = 0, InProgress = 1, Complete = 2 };

    PeerConnection();
    // Throws std::invalid_argument for a bind address that is not an IP literal or a reversed
    // port range.
    explicit PeerConnection(Configuration config);
    ~PeerConnection();

    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Adds a local media section; it is answered when the offer has a section with its mid.
    std::shared_ptr<Track> addTrack(Description::Media description);

    // Takes the remote offer. Throws std::invalid_argument (or std::logic_error when the
    // connection is closed or the type is not an offer) for a description it cannot use; the
    // connection is then unchanged. Offered sections without a local track become remote
    // tracks (onTrack).
    void setRemoteDescription(Description description);
    // Builds the answer, reports it through onLocalDescription, then gathers candidates.
    // Throws std::runtime_error("Failed to gather local ICE candidates") when no UDP port of
    // the range can be bound, std::logic_error without a remote offer.
    void setLocalDescription(Description::Type type = Description::Type::Unspec);
    // Throws std::logic_error before the remote description; ignores candidates it cannot use
    // (TCP, unresolved names, other components).
    void addRemoteCandidate(Candidate candidate);
    void close();

    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;
    State state() const;
    IceState iceState() const;
    GatheringState gatheringState() const;
    // The negotiated SRTP profile once connected, else empty.
    std::string srtpProfile() const;
    // Local UDP ports in use (for tests and statistics).
    std::vector<uint16_t> localPorts() const;
    // Datagrams sent so far straight on the selected pair's socket, and through the ICE agent
    // (before a pair is selected, and on relayed or TCP pairs).
    struct SendCounts {
        uint64_t direct = 0;
        uint64_t agent = 0;
        uint64_t lost = 0;  // accepted for the end of a receive burst, then failed to leave
    };
    SendCounts sendCounts() const;

    void onLocalDescription(std::function<void(Description description)> callback);
    void onLocalCandidate(std::function<void(Candidate candidate)> callback);
    void onStateChange(std::function<void(State state)> callback);
    void onIceStateChange(std::function<void(IceState state)> callback);
    void onGatheringStateChange(std::function<void(GatheringState state)> callback);
    void onTrack(std::function<void(std::shared_ptr<Track> track)> callback);

    struct Impl;
    // The inside, for the layer's own code and tests (rtc/PeerConnectionImpl.h).
    Impl& impl() const { return *impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

std::ostream& operator<<(std::ostream& out, PeerConnection::State state);

}  // namespace rtc
