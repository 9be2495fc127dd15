/*
 * Runs the connection on a libnice agent whose callbacks arrive on the shared loop thread. A
 * datagram goes from OnRecv to the DTLS transport, which hands packets to dispatch, and that picks
 * the track. Packets to send pass through the transport and come back to sendRaw, which uses the
 * selected pair's socket or the agent. The constructor builds the agent, attach connects the
 * callbacks, buildAnswer creates routes, transport and timer, and close hands the rest to teardown
 * on the loop thread. The `closed` flag stops late calls and events, and `mutex` guards the
 * descriptions, tracks and transport.
 */
#include "rtc/PeerConnectionImpl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "common/RtpHeader.h"
#include "common/RunGuarded.h"
#include "common/UdpSegments.h"
#include "rtc/Certificate.h"
#include "rtc/Global.h"
#include "rtc/MainLoop.h"
#include "rtc/Rtp.h"

namespace rtc {
namespace {

constexpr guint kTimerMs = 50;  // DTLS retransmission resolution
constexpr size_t kDefaultMtu = 1200;

bool Sends(Description::Direction d) {
    return d == Description::Direction::SendOnly || d == Description::Direction::SendRecv;
}
bool Receives(Description::Direction d) {
    return d == Description::Direction::RecvOnly || d == Description::Direction::SendRecv;
}

// The answer's direction: what this side wants, limited by what the offer allows.
Description::Direction AnswerDirection(Description::Direction local,
                                       Description::Direction offered) {
    // The offer states directions from the remote side, so each way needs a sender on one side and
    // a receiver on the other. A local SendRecv against an offered SendOnly gives send false and
    // recv true, hence RecvOnly.
    const bool send = Sends(local) && Receives(offered);
    const bool recv = Receives(local) && Sends(offered);
    if (send && recv) return Description::Direction::SendRecv;
    if (send) return Description::Direction::SendOnly;
    if (recv) return Description::Direction::RecvOnly;
    return Description::Direction::Inactive;
}

const char* NiceTypeText(NiceCandidateType type) {
    switch (type) {
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
            return "srflx";
        case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
            return "prflx";
        case NICE_CANDIDATE_TYPE_RELAYED:
            return "relay";
        default:
            return "host";
    }
}

std::string AddressText(const NiceAddress& address) {
    gchar text[NICE_ADDRESS_STRING_LEN] = {};
    nice_address_to_string(&address, text);
    return text;
}

bool IsAnyAddress(const std::string& address) {
    return address.empty() || address == "0.0.0.0" || address == "::";
}

void Log(LogLevel level, const std::string& text) { impl::Log(level, text); }

}  // namespace

namespace {

// `data` is the plain `this` that attach and buildAnswer registered. Each callback locks a shared
// pointer from it, which keeps the connection alive for the length of that callback even if its
// owner lets go meanwhile.
PeerConnection::Impl* Self(gpointer data) { return static_cast<PeerConnection::Impl*>(data); }

// The callbacks libnice and GLib make on the loop thread. Each runs guarded: an exception must
// not unwind through their C frames, and one connection's fault must not stop the loop. Each
// first takes over what the connection's thread handed over (MainLoop::HandOver).

void OnRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    Common::RunGuarded("PeerConnection receive", [&] {
        impl::MainLoop::TakeOver();
        auto self = Self(data)->weak_from_this().lock();
        if (!self) return;
        if (auto dtls = self->dtlsTransport())
            dtls->onDatagram(reinterpret_cast<const uint8_t*>(buf), len);
    });
}

void OnComponentState(NiceAgent*, guint, guint component, guint state, gpointer data) {
    Common::RunGuarded("PeerConnection ICE state", [&] {
        impl::MainLoop::TakeOver();
        auto self = Self(data)->weak_from_this().lock();
        if (self && component == kIceComponent) self->onComponentState(state);
    });
}

void OnNewCandidate(NiceAgent*, NiceCandidate* candidate, gpointer data) {
    Common::RunGuarded("PeerConnection local candidate", [&] {
        impl::MainLoop::TakeOver();
        auto self = Self(data)->weak_from_this().lock();
        if (self && candidate) self->onLocalCandidate(candidate);
    });
}

void OnSelectedPair(NiceAgent*, guint, guint component, NiceCandidate*, NiceCandidate*,
                    gpointer data) {
    Common::RunGuarded("PeerConnection selected pair", [&] {
        impl::MainLoop::TakeOver();
        auto self = Self(data)->weak_from_this().lock();
        if (self && component == kIceComponent) self->onSelectedPair();
    });
}

void OnGatheringDone(NiceAgent*, guint, gpointer data) {
    Common::RunGuarded("PeerConnection gathering done", [&] {
        impl::MainLoop::TakeOver();
        auto self = Self(data)->weak_from_this().lock();
        if (self) self->onGatheringDone();
    });
}

// A timer whose turn throws keeps running: the next turn retransmits as usual.
gboolean OnTimer(gpointer data) {
    gboolean next = G_SOURCE_CONTINUE;
    Common::RunGuarded("PeerConnection DTLS timer", [&] {
        impl::MainLoop::TakeOver();
        auto self = Self(data)->weak_from_this().lock();
        if (!self) {
            next = G_SOURCE_REMOVE;
            return;
        }
        if (auto dtls = self->dtlsTransport()) {
            dtls->onTimer();
            // Retransmissions end with the handshake: a connected, failed or closed transport
            // needs no more turns (teardown's destroy of a removed source does nothing).
            using DtlsState = impl::DtlsSrtpTransport::State;
            if (dtls->state() != DtlsState::Connecting) next = G_SOURCE_REMOVE;
        }
    });
    return next;
}

// The configuration's checks, then the loop the connection will run on.
impl::MainLoop& CheckedLoop(const Configuration& config) {
    if (config.portRangeBegin > config.portRangeEnd)
        throw std::invalid_argument("Invalid UDP port range");
    NiceAddress bind;
    if (config.bindAddress && !IsAnyAddress(*config.bindAddress) &&
        !nice_address_set_from_string(&bind, config.bindAddress->c_str()))
        throw std::invalid_argument("Invalid bind address: " + *config.bindAddress);
    // Comes last so that a failed check throws with no loop acquired and so none to release.
    return impl::MainLoop::Acquire();
}

}  // namespace

PeerConnection::Impl::Impl(Configuration c) : config(std::move(c)), loop(CheckedLoop(config)) {
    NiceAddress bind;
    const bool haveBind = config.bindAddress && !IsAnyAddress(*config.bindAddress);
    nice_address_set_from_string(&bind, haveBind ? config.bindAddress->c_str() : "0.0.0.0");

    // Consent freshness makes the agent keep asking whether the peer still accepts packets; when
    // that ends, the component fails and onComponentState takes away the direct route.
    agent = nice_agent_new_full(loop.context(), NICE_COMPATIBILITY_RFC5245,
                                NICE_AGENT_OPTION_CONSENT_FRESHNESS);
    if (!agent) {
        // A constructor that throws gets no destructor call, so each failure here releases by hand
        // what exists by then.
        loop.Release();
        throw std::runtime_error("Failed to create the ICE agent");
    }
    // The offerer controls ICE; TCP candidates and UPnP are not used.
    g_object_set(agent, "controlling-mode", FALSE, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
    if (haveBind) nice_agent_add_local_address(agent, &bind);
    streamId = nice_agent_add_stream(agent, 1);
    if (streamId == 0) {
        g_object_unref(agent);
        loop.Release();
        throw std::runtime_error("Failed to create the ICE stream");
    }
    nice_agent_set_port_range(agent, streamId, kIceComponent, config.portRangeBegin,
                              config.portRangeEnd);
}

PeerConnection::Impl::~Impl() {
    if (timer) {
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    if (agent) g_object_unref(agent);
    loop.Release();
}

std::shared_ptr<impl::DtlsSrtpTransport> PeerConnection::Impl::dtlsTransport() const {
    std::lock_guard lock(mutex);
    // Returns a counted copy, so the transport stays usable after the lock is released.
    return dtls;
}

bool PeerConnection::Impl::sendRaw(const uint8_t* data, size_t size) {
    // close() sets `closed` before it stops the transport, whose close_notify still has to pass
    // here. A closed connection therefore refuses only when it has no transport.
    if (closed && !dtlsTransport()) return false;
    DirectRoutePtr route;
    {
        std::lock_guard lock(directMutex);
        // The copy lets the send run without the lock. If another thread replaces the route
        // meanwhile, this reference keeps its descriptor open until the send returns.
        route = direct;
    }
    if (route) {
        directPackets.fetch_add(1, std::memory_order_relaxed);
        return impl::SendDirect(route, data, size);
    }
    agentPackets.fetch_add(1, std::memory_order_relaxed);
    return nice_agent_send(agent, streamId, kIceComponent, static_cast<guint>(size),
                           reinterpret_cast<const gchar*>(data)) >= 0;
}

bool PeerConnection::Impl::sendMedia(const message_ptr& message) {
    if (closed) return false;
    auto transport = dtlsTransport();
    return transport && transport->sendMedia(message);
}

bool PeerConnection::Impl::sendPacket(const byte* data, size_t size) {
    if (closed) return false;
    auto transport = dtlsTransport();
    return transport && transport->sendPacket(reinterpret_cast<const uint8_t*>(data), size);
}

void PeerConnection::Impl::onSelectedPair() {
    // Each selection builds a new route instead of changing the current one, which a sender may be
    // using at that moment.
    auto next = std::make_shared<DirectRoute>();
    // The counter is shared by successive routes, so losses on a replaced route still add up in
    // sendCounts.
    next->lost = directLost;
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    // Relayed and TCP pairs frame or wrap what they send: those stay with the agent.
    if (!closed && nice_agent_get_selected_pair(agent, streamId, kIceComponent, &local, &remote) &&
        local && remote && local->type == NICE_CANDIDATE_TYPE_HOST &&
        local->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
        nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&next->remote));
        next->remoteSize =
            next->remote.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (GSocket* socket = nice_agent_get_selected_socket(agent, streamId, kIceComponent)) {
            const int fd = g_socket_get_fd(socket);
            // A duplicate descriptor refers to the same bound socket but stays valid when the
            // agent closes its own. F_DUPFD_CLOEXEC keeps it from being inherited by programs
            // started with exec.
            if (fd >= 0) next->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (next->fd >= 0) next->segments = Common::KnowsUdpSegments(next->fd);
            g_object_unref(socket);
        }
        Log(LogLevel::Debug, "ICE selected pair " + AddressText(local->addr) + " -> " +
                                 AddressText(remote->addr) +
                                 (next->fd >= 0 ? ", sending directly" : ", sending through ICE"));
    }
    // With a null route sendRaw goes through the agent. So a change from a host pair to a relayed
    // one also drops the old direct route.
    replaceDirectRoute(next->fd >= 0 ? std::move(next) : nullptr);
}

void PeerConnection::Impl::replaceDirectRoute(DirectRoutePtr next) {
    DirectRoutePtr unused;  // let go outside the lock: it may close the descriptor
    std::lock_guard lock(directMutex);
    unused = std::move(direct);
    // close() sets `closed` first and then clears the route under this lock. A selection that gets
    // the lock earlier is cleared by close(), and one that gets it later sees the flag and stores
    // nothing.
    if (!closed) direct = std::move(next);
}

bool PeerConnection::Impl::changeState(State next) {
    State old = state.load();
    do {
        // Closed is final. If close() wins a race against, say, Failed, the exchange does not
        // succeed, `old` is reloaded as Closed and the loop returns false without an event.
        if (old == next || old == State::Closed) return false;
    } while (!state.compare_exchange_weak(old, next));
    fire(onStateChange, next);
    return true;
}

void PeerConnection::Impl::changeIceState(IceState next) {
    if (iceState.exchange(next) == next) return;
    // close() reports IceState::Closed with `closed` already set, so that value must still pass.
    if (closed && next != IceState::Closed) return;
    fire(onIceStateChange, next);
}

void PeerConnection::Impl::changeGatheringState(GatheringState next) {
    if (gatheringState.exchange(next) == next || closed) return;
    fire(onGatheringStateChange, next);
}

void PeerConnection::Impl::onComponentState(guint niceState) {
    if (closed) return;
    switch (niceState) {
        case NICE_COMPONENT_STATE_CONNECTING:
            changeIceState(IceState::Checking);
            break;
        case NICE_COMPONENT_STATE_CONNECTED:
        case NICE_COMPONENT_STATE_READY: {
            changeIceState(niceState == NICE_COMPONENT_STATE_READY ? IceState::Completed
                                                                   : IceState::Connected);
            // Both CONNECTED and the later READY come through here; the exchange lets only the
            // first start the handshake.
            if (!iceConnected.exchange(true))
                if (auto transport = dtlsTransport()) transport->start();
            break;
        }
        case NICE_COMPONENT_STATE_FAILED:
            // No consent to send any more: nothing goes out on the pair the agent gave up.
            replaceDirectRoute(nullptr);
            changeIceState(IceState::Failed);
            changeState(State::Failed);
            break;
        case NICE_COMPONENT_STATE_DISCONNECTED:
            // A component is also disconnected before its first connection, so that state is
            // reported only once ICE has connected.
            if (iceConnected) {
                changeIceState(IceState::Disconnected);
                changeState(State::Disconnected);
            }
            break;
        default:
            break;
    }
}

void PeerConnection::Impl::onLocalCandidate(NiceCandidate* c) {
    if (closed || c->component_id != kIceComponent) return;
    if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
    std::string text =
        std::string("candidate:") + c->foundation + " " + std::to_string(c->component_id) +
        " UDP " + std::to_string(c->priority) + " " + AddressText(c->addr) + " " +
        std::to_string(nice_address_get_port(&c->addr)) + " typ " + NiceTypeText(c->type);
    // The SDP candidate syntax requires a related address for the types other than host; here it
    // is taken from the candidate's base address.
    if (c->type != NICE_CANDIDATE_TYPE_HOST)
        text += " raddr " + AddressText(c->base_addr) + " rport " +
                std::to_string(nice_address_get_port(&c->base_addr));
    std::optional<Candidate> candidate;
    {
        std::lock_guard lock(mutex);
        try {
            candidate.emplace(text, bundleMid);
        } catch (const std::invalid_argument& e) {
            Log(LogLevel::Warning, std::string("Local ICE candidate not usable: ") + e.what());
            return;
        }
        // Stored before it is reported, so that a callback asking for localDescription() finds the
        // candidate in it.
        localCandidates.push_back(*candidate);
    }
    fire(onLocalCandidate_, std::move(*candidate));
}

void PeerConnection::Impl::onGatheringDone() { changeGatheringState(GatheringState::Complete); }

void PeerConnection::Impl::onDtlsState(impl::DtlsSrtpTransport::State dtlsState) {
    using S = impl::DtlsSrtpTransport::State;
    // close() sets `closed` before stopping the transport, so a state reported during the stop
    // ends here instead of being handled as news.
    if (closed) return;
    if (dtlsState == S::Connected) {
        std::vector<std::shared_ptr<Track>> open;
        {
            std::lock_guard lock(mutex);
            // The tracks are copied so that open() runs without the mutex. Routes hold just the
            // answered tracks, so a refused one is not opened.
            for (const auto& r : routes) open.push_back(r.track);
        }
        Log(LogLevel::Info, "DTLS-SRTP connected, profile " + dtlsTransport()->srtpProfile());
        changeState(State::Connected);
        for (auto& t : open) t->open();
    } else if (dtlsState == S::Failed) {
        Log(LogLevel::Warning, "DTLS handshake failed");
        changeState(State::Failed);
    } else if (dtlsState == S::Closed) {
        Log(LogLevel::Info, "DTLS closed by the remote peer");
        close();
    }
}

void PeerConnection::Impl::dispatch(message_ptr message) {
    if (closed || !message) return;
    // `routes` is written once, under `mutex`, before the DTLS transport exists; packets only
    // arrive through that transport, so they read it without the lock.
    const std::vector<Route>& current = routes;
    if (current.empty()) return;
    const auto* data = reinterpret_cast<const uint8_t*>(message->data());
    // A handler may change its message, so with three routes the first two get copies and the last
    // gets the original. The original has to go last, since the copies are made from it.
    if (rtp::IsRtcp(data, message->size())) {
        // Feedback is addressed by SSRC inside the packets; each track's handlers pick theirs.
        for (size_t i = 0; i < current.size(); ++i)
            current[i].track->incoming(
                i + 1 == current.size() ? message : std::make_shared<Message>(*message));
        return;
    }
    auto info = Common::RtpHeader::Parse({data, message->size()});
    if (!info) return;
    const Route* target = nullptr;
    for (const auto& r : current)
        if (std::find(r.ssrcs.begin(), r.ssrcs.end(), info->ssrc) != r.ssrcs.end()) target = &r;
    // An SSRC the offer did not list is matched by payload type: with 111 in the audio route and
    // 96 in the video route, a packet of type 96 goes to video. If routes share a type, the first
    // one gets it, and a type no route lists falls to the first route of all.
    if (!target)
        for (const auto& r : current)
            if (std::find(r.payloadTypes.begin(), r.payloadTypes.end(), info->payloadType) !=
                r.payloadTypes.end()) {
                target = &r;
                break;
            }
    if (!target) target = &current.front();
    target->track->incoming(std::move(message));
}

void PeerConnection::Impl::resetCallbacks() {
    // Emptying the slots also frees what the callbacks captured, which may include a shared
    // pointer to the connection itself.
    std::lock_guard lock(callbackMutex);
    onLocalDescription = nullptr;
    onLocalCandidate_ = nullptr;
    onStateChange = nullptr;
    onIceStateChange = nullptr;
    onGatheringStateChange = nullptr;
    onTrack = nullptr;
}

void PeerConnection::Impl::close() {
    // The exchange lets one caller through, so the destructor, an explicit call and a close by the
    // remote peer do the work once between them.
    if (closed.exchange(true)) return;
    std::vector<std::shared_ptr<Track>> all;
    std::shared_ptr<impl::DtlsSrtpTransport> transport;
    {
        // The members are copied so that stop() runs without the mutex: the close_notify it sends
        // reaches sendRaw, which takes that mutex in dtlsTransport().
        std::lock_guard lock(mutex);
        all = tracks;
        transport = dtls;
    }
    if (transport) transport->stop();
    replaceDirectRoute(nullptr);  // after close_notify, which may still take it
    for (auto& t : all) t->close();
    changeIceState(IceState::Closed);
    changeState(State::Closed);
    resetCallbacks();
    // The agent's sockets and sources belong to the loop thread: release them there, which
    // also guarantees that no receive callback is running on this connection meanwhile.
    loop.post([self = shared_from_this()] { self->teardown(); });
}

// Runs on the loop thread, with the shared pointer from close() keeping the Impl alive to the end.
// The destructor then has only the agent and the loop to release.
void PeerConnection::Impl::teardown() {
    GSource* source = nullptr;
    {
        std::lock_guard lock(mutex);
        // buildAnswer sets `timer` under the same mutex on another thread. Swapping in null also
        // keeps the destructor from releasing the source twice.
        std::swap(source, timer);
    }
    if (source) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    // A null function detaches OnRecv. The signal handlers are found by their data pointer, the
    // `this` given in attach, and go before the stream does, so its removal does not call back
    // into the connection.
    nice_agent_attach_recv(agent, streamId, kIceComponent, loop.context(), nullptr, nullptr);
    g_signal_handlers_disconnect_matched(agent, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    nice_agent_remove_stream(agent, streamId);
}

void PeerConnection::Impl::addRemoteCandidate(const Candidate& candidate) {
    if (candidate.transportType() != Candidate::TransportType::Udp ||
        candidate.component() != kIceComponent || !candidate.address()) {
        Log(LogLevel::Debug, "Remote ICE candidate ignored: " + candidate.candidate());
        return;
    }
    NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
    switch (candidate.type()) {
        case Candidate::Type::ServerReflexive:
            type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
            break;
        case Candidate::Type::PeerReflexive:
            type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
            break;
        case Candidate::Type::Relayed:
            type = NICE_CANDIDATE_TYPE_RELAYED;
            break;
        default:
            break;
    }
    NiceCandidate* c = nice_candidate_new(type);
    c->stream_id = streamId;
    c->component_id = kIceComponent;
    c->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    c->priority = candidate.priority();
    g_strlcpy(c->foundation, candidate.foundation().c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    if (!nice_address_set_from_string(&c->addr, candidate.address()->c_str())) {
        nice_candidate_free(c);
        return;
    }
    nice_address_set_port(&c->addr, candidate.port());
    GSList* list = g_slist_append(nullptr, c);
    // The agent copies the candidates, so the list is freed whatever the result. The return value
    // is the number added, or negative on error, and the test for less than 1 covers both
    // failures.
    const int added = nice_agent_set_remote_candidates(agent, streamId, kIceComponent, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    if (added < 1) Log(LogLevel::Warning, "Remote ICE candidate refused: " + candidate.candidate());
}

void PeerConnection::Impl::attach() {
    // The loop thread's callbacks read the connection made here (and its weak self, set once
    // the shared pointer exists).
    impl::MainLoop::HandOver();
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(OnComponentState), this);
    g_signal_connect(agent, "new-candidate-full", G_CALLBACK(OnNewCandidate), this);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(OnGatheringDone), this);
    g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(OnSelectedPair), this);
    nice_agent_attach_recv(agent, streamId, kIceComponent, loop.context(), OnRecv, this);
}

// Called once, with `mutex` held and the remote offer stored. It fills `routes` completely before
// creating the transport, which dispatch depends on, and gives one answer section for each offered
// section in the same order.
Description PeerConnection::Impl::buildAnswer(const std::string& localUfrag,
                                              const std::string& localPwd) {
    Description answer("", Description::Type::Answer,
                       client ? Description::Role::Active : Description::Role::Passive);

    answer.setIceAttribute(localUfrag, localPwd);
    answer.setFingerprint(impl::Certificate::Get().fingerprint());
    for (int i = 0; i < remote->mediaCount(); ++i) {
        const Description::Media* offered = remote->media(i);
        std::shared_ptr<Track> track;
        // A section is answered only by a track of its own media type: an audio track never
        // answers a video section of the same mid, which is refused instead.
        for (const auto& t : tracks)
            if (!track && t->mid() == offered->mid() && t->description().type() == offered->type())
                track = t;
        // A track closed before the answer was refused by its owner: so is its section.
        if (!track || track->isClosed() || offered->isRejected() || !offered->isRtp()) {
            // SDP pairs sections by position, so a refused section must still appear; leaving it
            // out would shift those that follow.
            Description::Media rejected = offered->reciprocate();
            rejected.setRejected(true);
            rejected.setDirection(Description::Direction::Inactive);
            answer.addMedia(std::move(rejected));
            continue;
        }
        Description::Media m = track->description();
        m.setMid(offered->mid());
        m.setDirection(AnswerDirection(m.direction(), offered->direction()));
        track->setDescription(m);
        // Incoming packets carry the remote side's SSRCs, hence the offer's list, while the
        // payload types are those this answer names.
        routes.push_back(Route{track, offered->getSSRCs(), m.payloadTypes()});
        answer.addMedia(std::move(m));
    }
    // The Impl owns the transport, so callbacks holding a shared pointer would form a cycle and
    // neither would be freed. With the weak one, a call after the Impl's end is ignored or returns
    // false.
    std::weak_ptr<Impl> weak = weak_from_this();
    dtls = std::make_shared<impl::DtlsSrtpTransport>(
        client, *remote->fingerprint(), config.mtu.value_or(kDefaultMtu),
        [weak](const uint8_t* data, size_t size) {
            auto self = weak.lock();
            return self && self->sendRaw(data, size);
        },
        [weak](impl::DtlsSrtpTransport::State s) {
            if (auto self = weak.lock()) self->onDtlsState(s);
        },
        [weak](message_ptr m) {
            if (auto self = weak.lock()) self->dispatch(std::move(m));
        });
    timer = g_timeout_source_new(kTimerMs);
    g_source_set_callback(timer, OnTimer, this, nullptr);
    // The timer can fire on the loop thread as soon as it is attached, so all it reads must be in
    // place and handed over before.
    impl::MainLoop::HandOver();
    g_source_attach(timer, loop.context());
    return answer;
}

}  // namespace rtc
