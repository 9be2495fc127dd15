/*
 * Checks that calls come in an order the connection can serve, then passes them to the shared
 * Impl. Tracks come first, then the remote offer, which adds tracks for sections no local one
 * matches, then the local answer, which creates the DTLS transport and starts gathering.
 * Descriptions and tracks are read and written under the Impl's mutex, callbacks under a mutex of
 * their own. Events are fired after the first is released, so that a callback may call back into
 * the connection.
 */
#include "rtc/PeerConnection.h"

#include <ostream>
#include <stdexcept>

#include "rtc/Global.h"
#include "rtc/PeerConnectionImpl.h"

namespace rtc {
// ---- PeerConnection -------------------------------------------------------------------------

PeerConnection::PeerConnection() : PeerConnection(Configuration{}) {}

PeerConnection::PeerConnection(Configuration config)
    : impl_(std::make_shared<Impl>(std::move(config))) {
    // Cannot move into the Impl constructor: the callbacks it connects lock weak_from_this(),
    // which is empty until make_shared has built the object.
    impl_->attach();
}

// Does not wait for the loop thread: the teardown that close() posts holds its own shared pointer,
// so the Impl outlives this object until that has run. After an explicit close() this call does
// nothing.
PeerConnection::~PeerConnection() { impl_->close(); }

std::shared_ptr<Track> PeerConnection::addTrack(Description::Media description) {
    if (impl_->closed) throw std::logic_error("Peer connection is closed");
    auto track = std::make_shared<Track>(std::move(description), impl_);
    std::lock_guard lock(impl_->mutex);
    // buildAnswer makes the routes from the tracks present at that moment, so a later track would
    // have neither a section nor packets.
    if (impl_->local) throw std::logic_error("Tracks must be added before the answer");
    impl_->tracks.push_back(track);
    return track;
}

void PeerConnection::setRemoteDescription(Description description) {
    Impl& d = *impl_;
    if (d.closed) throw std::logic_error("Peer connection is closed");
    description.hintType(Description::Type::Offer);
    if (description.type() != Description::Type::Offer)
        throw std::logic_error("Only a remote offer can be answered here");
    // Later code relies on these checks and dereferences the optionals untested: the credentials
    // below, the fingerprint in buildAnswer.
    if (!description.iceUfrag() || !description.icePwd())
        throw std::invalid_argument("Remote description has no ICE credentials");
    if (!description.fingerprint())
        throw std::invalid_argument("Remote description has no DTLS fingerprint");
    if (description.mediaCount() == 0)
        throw std::invalid_argument("Remote description has no media");

    std::vector<std::shared_ptr<Track>> added;
    {
        std::lock_guard lock(d.mutex);
        if (d.remote) throw std::logic_error("Renegotiation is not supported");
        for (int i = 0; i < description.mediaCount(); ++i) {
            const Description::Media* m = description.media(i);
            if (m->isRejected() || !m->isRtp() || (m->type() != "audio" && m->type() != "video"))
                continue;
            bool matched = false;
            // Only the mid counts here. With a local audio track "0" and an offered video section
            // "0", no remote track is made, and buildAnswer then refuses the section because the
            // types differ.
            for (const auto& t : d.tracks) matched = matched || t->mid() == m->mid();
            if (matched) continue;
            // An offered section without a local track becomes a remote track.
            auto track = std::make_shared<Track>(m->reciprocate(), impl_);
            d.tracks.push_back(track);
            added.push_back(track);
        }
        d.bundleMid = description.bundleMid();
        // An offer that leaves the role open or is passive makes this side the DTLS client; only
        // an active offerer makes it the server. buildAnswer writes the matching role.
        d.client = description.role() != Description::Role::Active;
        d.remote = description;
    }
    nice_agent_set_remote_credentials(d.agent, d.streamId, description.iceUfrag()->c_str(),
                                      description.icePwd()->c_str());
    for (const auto& c : description.candidates()) d.addRemoteCandidate(c);
    // Fired without the lock, which is not recursive: a handler may call addTrack or
    // remoteDescription, and both take it.
    for (auto& t : added) d.fire(d.onTrack, t);
}

void PeerConnection::setLocalDescription(Description::Type type) {
    Impl& d = *impl_;
    if (d.closed) throw std::logic_error("Peer connection is closed");
    if (type != Description::Type::Unspec && type != Description::Type::Answer)
        throw std::logic_error("Only answers are produced here");
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (!nice_agent_get_local_credentials(d.agent, d.streamId, &ufrag, &pwd))
        throw std::runtime_error("Failed to read local ICE credentials");
    const std::string localUfrag = ufrag, localPwd = pwd;
    g_free(ufrag);
    g_free(pwd);

    std::optional<Description> answer;
    {
        std::lock_guard lock(d.mutex);
        if (!d.remote) throw std::logic_error("No remote description to answer");
        if (d.local) return;  // already answered
        answer = d.buildAnswer(localUfrag, localPwd);
        d.local = answer;
    }
    d.fire(d.onLocalDescription, *answer);
    d.changeState(State::Connecting);
    // Comes before gathering starts, since the gathering-done signal can arrive during the call
    // below: setting InProgress afterwards would overwrite Complete.
    d.changeGatheringState(GatheringState::InProgress);
    bool gathered = nice_agent_gather_candidates(d.agent, d.streamId);
    if (gathered) {
        GSList* list = nice_agent_get_local_candidates(d.agent, d.streamId, kIceComponent);
        // An empty list means that no local address got a port, even if the agent accepted the
        // request. The list and its candidates are copies owned here.
        gathered = list != nullptr;
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    }
    if (!gathered) {
        impl::Log(LogLevel::Error, "No local UDP port could be bound for ICE");
        throw std::runtime_error("Failed to gather local ICE candidates");
    }
    // Should ICE connect before buildAnswer has made the transport, onComponentState finds nothing
    // to start and only leaves iceConnected set. This catches up on that start.
    if (d.iceConnected)
        if (auto transport = d.dtlsTransport()) transport->start();
}

void PeerConnection::addRemoteCandidate(Candidate candidate) {
    Impl& d = *impl_;
    if (d.closed) throw std::logic_error("Peer connection is closed");
    {
        std::lock_guard lock(d.mutex);
        if (!d.remote) throw std::logic_error("Got a remote candidate without remote description");
    }
    d.addRemoteCandidate(candidate);
}

void PeerConnection::close() { impl_->close(); }

std::optional<Description> PeerConnection::localDescription() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->local) return std::nullopt;
    // Candidates go into a copy, so the stored answer stays as it was first reported and repeated
    // calls do not add them twice.
    Description copy = *impl_->local;
    for (const auto& c : impl_->localCandidates) copy.addCandidate(c);
    if (impl_->gatheringState == GatheringState::Complete) copy.endCandidates();
    return copy;
}

std::optional<Description> PeerConnection::remoteDescription() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->remote;
}

PeerConnection::State PeerConnection::state() const { return impl_->state; }
PeerConnection::IceState PeerConnection::iceState() const { return impl_->iceState; }
PeerConnection::GatheringState PeerConnection::gatheringState() const {
    return impl_->gatheringState;
}

std::string PeerConnection::srtpProfile() const {
    auto transport = impl_->dtlsTransport();
    return transport ? transport->srtpProfile() : std::string();
}

std::vector<uint16_t> PeerConnection::localPorts() const {
    std::vector<uint16_t> ports;
    // close() has the stream removed on the loop thread, so a closed connection reports no ports
    // instead of asking for that stream.
    if (impl_->closed) return ports;
    GSList* list = nice_agent_get_local_candidates(impl_->agent, impl_->streamId, kIceComponent);
    for (GSList* i = list; i; i = i->next)
        ports.push_back(static_cast<uint16_t>(
            nice_address_get_port(&static_cast<NiceCandidate*>(i->data)->addr)));
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    return ports;
}

PeerConnection::SendCounts PeerConnection::sendCounts() const {
    return SendCounts{impl_->directPackets.load(std::memory_order_relaxed),
                      impl_->agentPackets.load(std::memory_order_relaxed),
                      impl_->directLost->load(std::memory_order_relaxed)};
}

void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
    std::lock_guard lock(impl_->callbackMutex);
    impl_->onLocalDescription = std::move(callback);
}

void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
    std::lock_guard lock(impl_->callbackMutex);
    impl_->onLocalCandidate_ = std::move(callback);
}

void PeerConnection::onStateChange(std::function<void(State)> callback) {
    std::lock_guard lock(impl_->callbackMutex);
    impl_->onStateChange = std::move(callback);
}

void PeerConnection::onIceStateChange(std::function<void(IceState)> callback) {
    std::lock_guard lock(impl_->callbackMutex);
    impl_->onIceStateChange = std::move(callback);
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
    std::lock_guard lock(impl_->callbackMutex);
    impl_->onGatheringStateChange = std::move(callback);
}

void PeerConnection::onTrack(std::function<void(std::shared_ptr<Track>)> callback) {
    std::lock_guard lock(impl_->callbackMutex);
    impl_->onTrack = std::move(callback);
}

std::ostream& operator<<(std::ostream& out, PeerConnection::State state) {
    static const char* names[] = {"new",          "connecting", "connected",
                                  "disconnected", "failed",     "closed"};
    // Names follow the enum's values, so 2 gives "connected" and a value outside 0 to 5 gives
    // "unknown". A new state needs a name and a higher bound.
    const int i = static_cast<int>(state);
    return out << (i >= 0 && i < 6 ? names[i] : "unknown");
}

}  // namespace rtc
