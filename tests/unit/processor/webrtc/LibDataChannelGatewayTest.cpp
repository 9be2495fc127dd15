/*
 * Checks the gateway that serves WebRTC peers through a bridge in this process. A fake bridge
 * stores each accepted offer with its callbacks; a test then calls those callbacks as the bridge
 * would and reads what the gateway wrote to the client's session. The gateway files a session's
 * peers under an owner string, which the tests take from the recorded offer and use to follow
 * routes across replaced and ended sessions. Further tests cover the limit on peers, failed
 * offers, and the rule that a peer's end is told once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <stdexcept>

#include "processor/webrtc/LibDataChannelGateway.h"
#include "processor/webrtc/WebRTCServer.h"
#include "proto/CmdWebRTC.h"
#include "rtc/bridge/ILibDataChannelBridge.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingSession.h"

namespace {

using mvtest::RecordingSession;
using Session = std::shared_ptr<IWSSession>;

// Records what the gateway hands the bridge and keeps each offer's callbacks, so that a test can
// play the bridge's answers and notices.
class FakeBridge : public RTC::ILibDataChannelBridge {
public:
    // Held by shared pointer because the bridge itself moves into the gateway, while the test
    // still has to reach the record. An offer and its callbacks have the same index in the two
    // vectors.
    struct State {
        std::mutex mutex;
        std::vector<RTC::Offer> offers;
        std::vector<RTC::BridgeCallbacks> callbacks;
        std::vector<RTC::IceCandidate> candidates;
        std::vector<std::string> ended;
        std::vector<std::string> endedPeers;  // owner|peer|conference|scope
        // When not empty, an offer throws this text before anything is recorded, so a failed offer
        // leaves no entry in offers or callbacks.
        std::string throwOnOffer;
    };
    explicit FakeBridge(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool Available() const override { return true; }
    RTC::BridgeStats GetBridgeStats() const override {
        RTC::BridgeStats s;
        // Six different numbers, so that a count copied into the wrong field shows up in the test
        // that compares them.
        s.peers = 6, s.publishers = 5, s.subscribers = 4, s.audio_peers = 3, s.video_peers = 2;
        s.conferences = 1;
        return s;
    }
    bool HandleBridgeOffer(const RTC::Offer& offer, RTC::BridgeCallbacks callbacks) override {
        std::lock_guard lock(state_->mutex);
        if (!state_->throwOnOffer.empty()) throw std::runtime_error(state_->throwOnOffer);
        state_->offers.push_back(offer);
        state_->callbacks.push_back(std::move(callbacks));
        return true;
    }
    void HandleBridgeIceCandidate(const RTC::IceCandidate& c) override {
        std::lock_guard lock(state_->mutex);
        state_->candidates.push_back(c);
    }
    void EndOwner(std::string_view owner) override {
        std::lock_guard lock(state_->mutex);
        state_->ended.emplace_back(owner);
    }
    void EndPeer(std::string_view owner, const std::string& peer, const std::string& tag,
                 const std::string& scope) override {
        std::lock_guard lock(state_->mutex);
        state_->endedPeers.push_back(std::string(owner) + "|" + peer + "|" + tag + "|" + scope);
    }

private:
    std::shared_ptr<State> state_;
};

// The ids, the ssrcs and the port all differ, so a field handed on in the wrong place is noticed.
// The node and endpoint ids are there to be repeated in messages to the client.
Proto::WEBRTC_OFFER::Command Offer(const std::string& peer, const std::string& scope) {
    Proto::WEBRTC_OFFER::Command o(peer, "room", scope, "v=0", 1001, 2002, 3003, 5060);
    o.rtc_node_id = "node";
    o.endpoint_id = "ep";
    return o;
}

Proto::WEBRTC_ICE_CANDIDATE::Command Candidate(const std::string& peer, const std::string& scope) {
    return {peer, "room", scope, "candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0};
}

class GatewayTest : public ::testing::Test {
protected:
    GatewayTest()
        : state_(std::make_shared<FakeBridge::State>()),
          gateway_(Processor::CreateLibDataChannelGateway(std::make_unique<FakeBridge>(state_))) {}

    // The reference is good only until the next offer, because the growing vector may move its
    // elements.
    RTC::BridgeCallbacks& Callbacks(size_t i) { return state_->callbacks.at(i); }
    // Sorted, so that tests do not depend on the order in which the gateway ends several owners.
    std::vector<std::string> Ended() {
        auto e = state_->ended;
        std::sort(e.begin(), e.end());
        return e;
    }

    mvtest::LogCapture log_;
    std::shared_ptr<FakeBridge::State> state_;
    std::unique_ptr<Processor::IWebRTCGateway> gateway_;
};

TEST_F(GatewayTest, OfferGoesToTheBridgeAndItsAnswerAndCandidatesToTheSession) {
    auto s = std::make_shared<RecordingSession>();
    gateway_->HandleOffer(s, Offer("pc1", "video"), "key-1");
    ASSERT_EQ(state_->offers.size(), 1u);
    // A copy, because the second offer below may move the vector's storage while this owner is
    // still compared.
    const RTC::Offer o = state_->offers[0];
    EXPECT_FALSE(o.owner.empty());
    // The fake joins owner, peer, conference and scope with this character, so an owner containing
    // it would make those entries ambiguous.
    EXPECT_EQ(o.owner.find('|'), std::string::npos);
    EXPECT_EQ(o.peer_id, "pc1");
    EXPECT_EQ(o.scope, "video");
    EXPECT_EQ(o.sdp, "v=0");
    EXPECT_EQ(o.device_id, 1001u);
    EXPECT_EQ(o.author_ssrc, 2002u);
    EXPECT_EQ(o.receiver_ssrc, 3003u);
    EXPECT_EQ(o.translator_port, 5060);
    EXPECT_EQ(o.translator_host, "127.0.0.1");
    EXPECT_EQ(o.proof_key, "key-1");
    EXPECT_TRUE(s->Written().empty()) << "nothing is written before the bridge answers";

    // The bridge's answer names neither node nor endpoint. The gateway adds both from the offer,
    // as the expected "node" and "ep" show.
    Callbacks(0).on_answer({o.owner, "pc1", "room", "video", "v=answer"});
    RTC::LocalIceCandidate c;
    c.peer_id = "pc1", c.conference_tag = "room", c.scope = "video";
    c.candidate = "candidate:2 1 udp 2 127.0.0.1 40000 typ host", c.sdp_mid = "0";
    Callbacks(0).on_local_candidate(c);
    EXPECT_EQ(s->Take(),
              (std::vector<std::string>{
                  Proto::WEBRTC_ANSWER::Command("pc1", "room", "video", "node", "v=answer", "ep")
                      .Serialize(),
                  Proto::WEBRTC_ICE_CANDIDATE::Command("pc1", "room", "video", "node", c.candidate,
                                                       "0", 0, "ep")
                      .Serialize()}));

    // A repeated offer for the same peer keeps one owner; a candidate goes under it.
    gateway_->HandleOffer(s, Offer("pc1", "video"), "key-1");
    gateway_->HandleIceCandidate(s, Candidate("pc1", "video"));
    // The repeated offer does go to the bridge again; only the owner stays the same, which is why
    // one EndOwner call is enough at the end.
    ASSERT_EQ(state_->offers.size(), 2u);
    EXPECT_EQ(state_->offers[1].owner, o.owner);
    ASSERT_EQ(state_->candidates.size(), 1u);
    EXPECT_EQ(state_->candidates[0].owner, o.owner);
    EXPECT_EQ(state_->candidates[0].candidate, Candidate("pc1", "video").candidate);
    gateway_->EndSession(s);
    EXPECT_EQ(Ended(), std::vector<std::string>{o.owner});
}

// The scope decides: the two subscribe scopes write nothing when their peer fails or closes, while
// "video" and "audio" produce a publish-lost message. Its members are in sorted order, and a peer
// key with quotes in it must come out escaped.
TEST_F(GatewayTest, PeerNoticesAreWrittenOnlyForPublishersWithSortedMembers) {
    auto s = std::make_shared<RecordingSession>();
    struct Case {
        const char* scope;
        int state;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"audio-subscribe", 4, {}},
        {"video-subscribe", 5, {}},
        {"video",
         5,
         {R"({"webrtc_publish_lost":{"author_ssrc":2002,"conference_tag":"room","device_id":1001,)"
          R"("endpoint_id":"ep","peer_id":"p-video","peer_key":"k|\"q\"","port":5060,)"
          R"("rtc_node_id":"node","scope":"video","state":5}})"}},
        {"audio",
         4,
         {R"({"webrtc_publish_lost":{"author_ssrc":2002,"conference_tag":"room","device_id":1001,)"
          R"("endpoint_id":"ep","peer_id":"p-audio","peer_key":"k|\"q\"","port":5060,)"
          R"("rtc_node_id":"node","scope":"audio","state":4}})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scope);
        gateway_->HandleOffer(s, Offer(std::string("p-") + c.scope, c.scope), "");
        // The newest callbacks belong to the offer just made. The state number goes into the
        // message unchanged.
        state_->callbacks.back().on_peer_state("k|\"q\"", c.state);
        EXPECT_EQ(s->Take(), c.expected);
    }
    // These callbacks come from the "audio" offer with device 1001 and ssrc 2002, but the message
    // must carry the request's own 7 and 8.
    RTC::VideoCodecProfileRequest r{"k", "room", 7, 8, "42e01f", 1, "level-asymmetry-allowed=1"};
    state_->callbacks.back().on_video_profile_request(r);
    EXPECT_EQ(s->Take(), std::vector<std::string>{
                             R"({"webrtc_video_profile_required":{"author_ssrc":8,)"
                             R"("conference_tag":"room","device_id":7,)"
                             R"("fmtp":"level-asymmetry-allowed=1","packetization_mode":1,)"
                             R"("peer_key":"k","profile_level_id":"42e01f"}})"});
}

TEST_F(GatewayTest, ARestoredSessionTakesOverThePeersAndEndsThemAtItsEnd) {
    auto a = std::make_shared<RecordingSession>();
    auto b = std::make_shared<RecordingSession>();
    gateway_->HandleOffer(a, Offer("pc1", "video"), "");
    const std::string ownerA = state_->offers[0].owner;
    // From here on the peers of a report to b, yet the bridge still knows them under the owner
    // that a was given.
    gateway_->ReplaceSession(a, b);
    EXPECT_NE(log_.System().find("WebRTC session route replaced after stale restore"),
              std::string::npos);

    Callbacks(0).on_answer({ownerA, "pc1", "room", "video", "v=answer"});
    EXPECT_TRUE(a->Written().empty());
    EXPECT_EQ(b->Take().size(), 1u) << "the answer for A's offer reaches B";

    gateway_->HandleIceCandidate(b, Candidate("pc1", "video"));
    // The candidate arrives from b but must go under a's owner, since the bridge knows pc1 by that
    // name.
    EXPECT_EQ(state_->candidates.at(0).owner, ownerA);
    gateway_->HandleOffer(b, Offer("pc2", "video-subscribe"), "");
    const std::string ownerB = state_->offers.at(1).owner;
    // A new peer of b gets an owner of its own, so b now holds two: the inherited one and this
    // one. Its end has to end both.
    EXPECT_NE(ownerB, ownerA);

    gateway_->EndSession(a);
    EXPECT_TRUE(Ended().empty()) << "the replaced session ends nothing";
    gateway_->EndSession(b);
    std::vector<std::string> both{ownerA, ownerB};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(Ended(), both);
}

TEST_F(GatewayTest, ASessionAtTheAddressOfAnEarlierOneGetsARouteOfItsOwn) {
    // Sessions built in one place in turn, as an allocator may hand out a freed address again.
    alignas(RecordingSession) static unsigned char place[sizeof(RecordingSession)];
    auto at = [] {
        // The deleter runs the destructor and frees nothing, because the memory is not from the
        // heap. A second call gives a session at the very same address.
        return Session(new (place) RecordingSession(), [](IWSSession* p) { p->~IWSSession(); });
    };
    auto b = std::make_shared<RecordingSession>();
    Session a = at();
    gateway_->HandleOffer(a, Offer("pc1", "video"), "");
    const std::string ownerA = state_->offers[0].owner;
    gateway_->ReplaceSession(a, b);
    // Must destroy the first session before the next is built in the same bytes. Its peer lives on
    // with b.
    a.reset();

    Session c = at();
    gateway_->HandleOffer(c, Offer("pc9", "video"), "");
    // A route looked up by address alone would give c the owner that now belongs to b.
    EXPECT_NE(state_->offers.at(1).owner, ownerA);
    Callbacks(1).on_answer({"", "pc9", "room", "video", "v=answer"});
    EXPECT_EQ(static_cast<RecordingSession&>(*c).Written().size(), 1u);
    EXPECT_TRUE(b->Written().empty()) << "c's answer went to the session of the earlier address";

    // Ends just c's owner; b's inherited one has to wait for b's own end.
    gateway_->EndSession(c);
    EXPECT_EQ(Ended(), std::vector<std::string>{state_->offers.at(1).owner});
    gateway_->EndSession(b);
    std::vector<std::string> both{ownerA, state_->offers.at(1).owner};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(Ended(), both);
    c.reset();
}

TEST_F(GatewayTest, EdgesEndNothingAndWriteNothing) {
    auto s = std::make_shared<RecordingSession>();
    auto t = std::make_shared<RecordingSession>();
    gateway_->EndSession(s);         // never offered
    gateway_->ReplaceSession(s, t);  // no route: nothing happens, nothing is logged
    // An offer without a session has nobody to answer, so it must not reach the bridge.
    gateway_->HandleOffer(nullptr, Offer("pc1", "video"), "");
    EXPECT_TRUE(Ended().empty());
    EXPECT_TRUE(state_->offers.empty());
    EXPECT_EQ(log_.System().find("replaced"), std::string::npos);

    // A gateway without a bridge accepts the same calls, does nothing and reports itself
    // unavailable with zero counts.
    auto none = Processor::CreateLibDataChannelGateway(nullptr);
    none->HandleOffer(s, Offer("pc1", "video"), "");
    none->EndSession(s);
    EXPECT_FALSE(none->Available());
    EXPECT_EQ(none->GetStats().peers, 0u);

    // The braces make this a null pointer argument; with round brackets the line would declare a
    // function. The server without a gateway must behave like the gateway without a bridge.
    Processor::WebRTCServer empty(std::unique_ptr<Processor::IWebRTCGateway>{});
    empty.HandleOffer(s, Offer("pc1", "video"), "");
    EXPECT_FALSE(empty.Available());
    const auto zeros = empty.GetStats();
    EXPECT_EQ(zeros.peers + zeros.publishers + zeros.subscribers + zeros.audio_peers +
                  zeros.video_peers + zeros.conferences,
              0u);
    // Takes the fixture's gateway, so gateway_ is null from here on and this has to stay the last
    // part of the test.
    Processor::WebRTCServer held(std::move(gateway_));
    const auto counts = held.GetStats();
    EXPECT_EQ((std::vector<uint32_t>{counts.peers, counts.publishers, counts.subscribers,
                                     counts.audio_peers, counts.video_peers, counts.conferences}),
              (std::vector<uint32_t>{6, 5, 4, 3, 2, 1}));
    EXPECT_TRUE(s->Written().empty());
}

TEST_F(GatewayTest, AFailedOfferIsLoggedAndTheClientGetsNothing) {
    auto s = std::make_shared<RecordingSession>();
    state_->throwOnOffer = "Failed to gather local ICE candidates";
    gateway_->HandleOffer(s, Offer("pc1", "video"), "");
    const std::string errors = log_.Text("Error");
    // Two lines are expected: one with the peer and the bridge's error text, one that names the
    // port range settings.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
    EXPECT_NE(errors.find("WebRTC offer handling failed (peer_id: pc1, conference: room, scope: "
                          "video, error: Failed to gather local ICE candidates)"),
              std::string::npos);
    EXPECT_NE(errors.find("PortRangeBegin/PortRangeEnd"), std::string::npos);
    // The client gets no empty answer or error from this gateway; the failure is seen only in the
    // log.
    EXPECT_TRUE(s->Written().empty());
}

TEST_F(GatewayTest, OneSessionsPeersAreBounded) {
    auto s = std::make_shared<RecordingSession>();
    for (int i = 0; i < 300; ++i) gateway_->HandleOffer(s, Offer(std::to_string(i), "video"), "");
    // The first 256 peers reach the bridge and the other 44 offers are refused before it.
    EXPECT_EQ(state_->offers.size(), 256u);
    gateway_->HandleOffer(s, Offer("0", "video"), "");  // an offer again for a known peer
    EXPECT_EQ(state_->offers.size(), 257u);
    // A peer that ended frees its place; a peer replaced by a later offer keeps the later one's.
    Callbacks(0).on_peer_state("0", 5);
    // Peer 1 was offered once, so its failure does free a place.
    Callbacks(1).on_peer_state("1", 4);
    gateway_->HandleOffer(s, Offer("new", "video"), "");
    // One free place lets "new" in, as offer 258. "newer" finds the session full again and the
    // count stays, which also shows that the stale report above freed nothing.
    EXPECT_EQ(state_->offers.size(), 258u);
    gateway_->HandleOffer(s, Offer("newer", "video"), "");
    EXPECT_EQ(state_->offers.size(), 258u);
}

// A peer offered again is ended before the new offer binds anything: its end is told at once
// (what it holds goes back), the bridge ends it, and the bridge's own later report of its close
// tells nothing more. Other peers, other sessions' and unknown ones are left alone.
TEST_F(GatewayTest, EndPeerTellsThePeersEndAtOnceAndHasTheBridgeEndIt) {
    auto s = std::make_shared<RecordingSession>();
    auto other = std::make_shared<RecordingSession>();
    std::vector<std::string> ends;
    const auto ended = [&ends](std::string peer) {
        return [&ends, peer](const std::shared_ptr<IWSSession>&) { ends.push_back(peer); };
    };
    gateway_->HandleOffer(s, Offer("sub", "video-subscribe"), "", ended("sub"));
    gateway_->HandleOffer(s, Offer("kept", "video-subscribe"), "", ended("kept"));
    gateway_->HandleOffer(other, Offer("sub", "video-subscribe"), "", ended("other sub"));
    // Copied because a later offer in this test may move the vector's storage.
    const std::string owner = state_->offers.at(0).owner;

    // Neither call matches a peer: the first has an unknown name, the second a scope that was not
    // offered. The bridge must not be bothered with them.
    gateway_->EndPeer(s, Offer("unknown", "video-subscribe"));
    gateway_->EndPeer(s, Offer("sub", "audio-subscribe"));  // another scope: another peer
    EXPECT_TRUE(ends.empty());
    EXPECT_TRUE(state_->endedPeers.empty());

    gateway_->EndPeer(s, Offer("sub", "video-subscribe"));
    EXPECT_EQ(ends, std::vector<std::string>{"sub"});
    EXPECT_EQ(state_->endedPeers,
              std::vector<std::string>{owner + "|sub|room|video-subscribe"});
    // Plays the bridge's own report that the peer closed, which comes after EndPeer has already
    // told the end.
    Callbacks(0).on_peer_state("sub", 5);
    gateway_->EndPeer(s, Offer("sub", "video-subscribe"));
    EXPECT_EQ(ends, std::vector<std::string>{"sub"});
    EXPECT_EQ(state_->endedPeers.size(), 1u);

    // The peer's place is free again: its next offer is a new peer, ended in turn.
    gateway_->HandleOffer(s, Offer("sub", "video-subscribe"), "", ended("sub again"));
    gateway_->EndPeer(s, Offer("sub", "video-subscribe"));
    EXPECT_EQ(ends, (std::vector<std::string>{"sub", "sub again"}));
}

// Each offer's end is told once, to the session the peer reports to then: when the bridge
// reports the peer failed or closed (both, or twice), when the bridge fails the offer, and when
// the offer is refused.
TEST_F(GatewayTest, TheEndOfEachOffersPeerIsToldOnce) {
    auto s = std::make_shared<RecordingSession>();
    auto restored = std::make_shared<RecordingSession>();
    // Holds the peer's name with the session the end was told to, since both matter here.
    std::vector<std::pair<std::string, IWSSession*>> ends;
    const auto ended = [&ends](std::string peer) {
        return [&ends, peer](const std::shared_ptr<IWSSession>& holder) {
            ends.emplace_back(peer, holder.get());
        };
    };
    gateway_->HandleOffer(s, Offer("a", "audio-subscribe"), "", ended("a"));
    gateway_->HandleOffer(s, Offer("b", "video-subscribe"), "", ended("b"));
    gateway_->ReplaceSession(s, restored);
    // Failed and then closed, as a bridge may report one peer twice. Both go through callbacks
    // made for s, yet the end is told once, and to the restored session.
    Callbacks(0).on_peer_state("a", 4);
    Callbacks(0).on_peer_state("a", 5);
    EXPECT_EQ(ends, (decltype(ends){{"a", restored.get()}}));

    // Makes the bridge throw for the next offer. The peer "c" never came to run, but its end is
    // still told, so the caller can give back what it holds for it.
    state_->throwOnOffer = "no ports";
    gateway_->HandleOffer(restored, Offer("c", "video-subscribe"), "", ended("c"));
    // Cleared so that the offers filling the session are accepted.
    state_->throwOnOffer.clear();
    // With "a" and "c" gone, "b" still holds a place: 1 + 255 = 256 peers, the limit, so the offer
    // for "d" is refused.
    for (int i = 0; i < 255; ++i) {
        gateway_->HandleOffer(restored, Offer(std::to_string(i), "video"), "");
    }
    gateway_->HandleOffer(restored, Offer("d", "video-subscribe"), "", ended("d"));
    // The entry for "d" shows that a refused offer tells its end as well. "b" is absent because
    // its peer is still running.
    EXPECT_EQ(ends, (decltype(ends){
                        {"a", restored.get()}, {"c", restored.get()}, {"d", restored.get()}}));
    EXPECT_TRUE(restored->Written().empty()) << "a subscriber's end is no publisher's loss";
}

}  // namespace
