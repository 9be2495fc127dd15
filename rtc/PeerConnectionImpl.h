#pragma once

// The inside of rtc::PeerConnection: the libnice agent, the DTLS-SRTP transport and the state
// machine. Internal to rtc/ (pulls in GLib and libnice).
#include <nice/agent.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "rtc/DirectSend.h"
#include "rtc/DtlsSrtpTransport.h"
#include "rtc/MainLoop.h"
#include "rtc/PeerConnection.h"

namespace rtc {

constexpr guint kIceComponent = 1;  // rtcp-mux and bundle: one component carries everything

struct PeerConnection::Impl final : impl::TrackTransport, std::enable_shared_from_this<Impl> {
    struct Route {
        std::shared_ptr<Track> track;
        std::vector<uint32_t> ssrcs;  // remote SSRCs announced for the section
        std::vector<int> payloadTypes;
    };

    explicit Impl(Configuration c);
    ~Impl() override;
    // Connects the agent's signals and receive callback; once, right after construction.
    void attach();
    // Builds the answer for the remote offer (under `mutex`), creates the DTLS transport.
    Description buildAnswer(const std::string& ufrag, const std::string& pwd);

    bool sendMedia(const message_ptr& message) override;
    bool sendPacket(const byte* data, size_t size) override;
    bool sendRaw(const uint8_t* data, size_t size);
    // The selected pair changed (or was first chosen): takes the direct route when its local
    // candidate is a host UDP candidate, else drops it.
    void onSelectedPair();
    void close();
    void teardown();
    void onComponentState(guint state);
    void onLocalCandidate(NiceCandidate* candidate);
    void onGatheringDone();
    void onDtlsState(impl::DtlsSrtpTransport::State state);
    void dispatch(message_ptr message);
    bool changeState(State state);
    void changeIceState(IceState state);
    void changeGatheringState(GatheringState state);
    void addRemoteCandidate(const Candidate& candidate);
    std::shared_ptr<impl::DtlsSrtpTransport> dtlsTransport() const;
    void resetCallbacks();

    template <typename F, typename... A>
    void fire(F& callback, A&&... args) {
        std::remove_reference_t<F> copy;
        {
            std::lock_guard lock(callbackMutex);
            copy = callback;
        }
        if (copy) copy(std::forward<A>(args)...);
    }

    const Configuration config;
    impl::MainLoop& loop;        // the thread of this connection's agent, timers and DTLS
    NiceAgent* agent = nullptr;  // set in the constructor, released in the destructor
    guint streamId = 0;

    mutable std::mutex mutex;
    // All below guarded by mutex.
    std::vector<std::shared_ptr<Track>> tracks;
    std::vector<Route> routes;  // written once, before `dtls` (see dispatch)
    std::optional<Description> remote;
    std::optional<Description> local;
    std::vector<Candidate> localCandidates;
    std::shared_ptr<impl::DtlsSrtpTransport> dtls;
    GSource* timer = nullptr;
    std::string bundleMid = "0";
    bool client = true;

    std::atomic<bool> closed{false};
    std::atomic<bool> iceConnected{false};
    std::atomic<State> state{State::New};
    std::atomic<IceState> iceState{IceState::New};
    std::atomic<GatheringState> gatheringState{GatheringState::New};

    // The direct route (see DirectSend.h), replaced when the selected pair changes, dropped
    // when it fails or the connection closes; without one, packets go through the agent.
    using DirectRoute = impl::DirectRoute;
    using DirectRoutePtr = impl::DirectRoutePtr;
    // Installs `next` in place of the current route; a closed connection keeps none.
    void replaceDirectRoute(DirectRoutePtr next);

    std::mutex directMutex;  // held only to copy or replace `direct`, never across a send
    DirectRoutePtr direct;   // guarded by directMutex
    std::atomic<uint64_t> directPackets{0};
    std::atomic<uint64_t> agentPackets{0};
    // Shared with every direct route of the connection (see DirectRoute::lost).
    const std::shared_ptr<std::atomic<uint64_t>> directLost =
        std::make_shared<std::atomic<uint64_t>>(0);

    std::mutex callbackMutex;
    std::function<void(Description)> onLocalDescription;         // guarded by callbackMutex
    std::function<void(Candidate)> onLocalCandidate_;            // guarded by callbackMutex
    std::function<void(State)> onStateChange;                    // guarded by callbackMutex
    std::function<void(IceState)> onIceStateChange;              // guarded by callbackMutex
    std::function<void(GatheringState)> onGatheringStateChange;  // guarded by callbackMutex
    std::function<void(std::shared_ptr<Track>)> onTrack;         // guarded by callbackMutex
};

}  // namespace rtc
