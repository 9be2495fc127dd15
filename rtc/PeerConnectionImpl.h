#pragma once

// The inside of rtc::PeerConnection: the libnice agent, the DTLS-SRTP transport and the state
// machine. Internal to rtc/ (pulls in GLib and libnice).
#include <nice/agent.h>

#include <atomic>
#include <mutex>
#include <optional>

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
    bool sendRaw(const uint8_t* data, size_t size);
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
    impl::MainLoop& loop;  // the thread of this connection's agent, timers and DTLS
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

    std::mutex callbackMutex;
    std::function<void(Description)> onLocalDescription;         // guarded by callbackMutex
    std::function<void(Candidate)> onLocalCandidate_;            // guarded by callbackMutex
    std::function<void(State)> onStateChange;                    // guarded by callbackMutex
    std::function<void(IceState)> onIceStateChange;              // guarded by callbackMutex
    std::function<void(GatheringState)> onGatheringStateChange;  // guarded by callbackMutex
    std::function<void(std::shared_ptr<Track>)> onTrack;         // guarded by callbackMutex
};

}  // namespace rtc
