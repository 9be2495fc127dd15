/*
 * Checks the WebRTC gateway that hands peers to remote nodes over the CanManager and falls back to
 * a wrapped local gateway. Recording sessions play both the nodes and the clients: an offer
 * becomes a start job at a node, the test feeds the node's job events back through the manager,
 * and the client's session shows what came out. The fake local gateway records the calls that
 * reach it. Jobs, Frames and Take empty a session's record, so a test sees only what was written
 * since its last look.
 */
#include "processor/webrtc/CanRtcGateway.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "processor/can/CanManager.h"
#include "proto/CmdWebRTC.h"
#include "tests/support/CoreConfig.h"
#include "tests/support/RecordingSession.h"

namespace {

using nlohmann::json;
using mvtest::RecordingSession;
using Session = std::shared_ptr<IWSSession>;

constexpr const char* kToken = "rtc-token";

// Counts what reaches the wrapped gateway.
struct LocalCalls {
    std::vector<std::string> calls;
};

// Stands in for the gateway that serves peers in this process. It drops the end callback of an
// offer, so any end a test sees told comes from the gateway under test.
class FakeLocal final : public Processor::IWebRTCGateway {
public:
    explicit FakeLocal(LocalCalls& calls) : calls_(calls) {}
    bool Available() const override { return false; }
    Processor::WebRTCGatewayStats GetStats() const override { return {}; }
    void HandleOffer(Session, const Proto::WEBRTC_OFFER::Command& o, std::string_view,
                     PeerEnded) override {
        calls_.calls.push_back("offer " + o.peer_id);
    }
    void EndPeer(Session, const Proto::WebRTCRoute& p) override {
        calls_.calls.push_back("end peer " + p.peer_id);
    }
    void HandleIceCandidate(Session, const Proto::WEBRTC_ICE_CANDIDATE::Command& c) override {
        calls_.calls.push_back("candidate " + c.peer_id);
    }
    void ReplaceSession(Session, Session) override { calls_.calls.push_back("replace"); }
    void EndSession(Session) override { calls_.calls.push_back("end"); }

private:
    // The record belongs to the fixture, which declares it before the gateway so that it outlives
    // this object.
    LocalCalls& calls_;
};

class CanRtcGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        mvtest::SetEnv("MV_CAN_SERVICE_TOKEN", kToken);
        // Long enough that no deadline passes during a test.
        mvtest::SetEnv("MV_CAN_RTC_OFFER_TIMEOUT_MS", "600000");
        gateway_ = Processor::CreateCanRtcGateway(can_, std::make_unique<FakeLocal>(local_));
    }
    void TearDown() override {
        // The gateway goes first, while the manager and the call record it works with still exist.
        gateway_.reset();
        ::unsetenv("MV_CAN_SERVICE_TOKEN");
        ::unsetenv("MV_CAN_RTC_OFFER_TIMEOUT_MS");
        // The variables were removed behind the back of the Common environment code, so it has to
        // read them again before the next test.
        Common::ReloadEnv();
    }

    // Connects a node the way a real one does: open with the service token, then a hello naming
    // its id and role. The role decides whether offers may go to it.
    std::shared_ptr<RecordingSession> Node(const std::string& id,
                                           const std::string& role = "rtc-translator") {
        auto s = std::make_shared<RecordingSession>();
        can_.Open(s, kToken);
        can_.Message(s, json{{"type", "hello"}, {"node_id", id}, {"role", role},
                             {"capabilities", {"rtc"}}}.dump());
        // Throws away the manager's replies to the greeting, so that later looks show only what
        // the test caused.
        s->Take();
        return s;
    }
    // Takes everything the session holds and returns just the job frames, of one type if given.
    // Frames it filters out are lost too, so a test that needs other kinds, such as job_cancel,
    // has to use Frames instead.
    static std::vector<json> Jobs(RecordingSession& s, const std::string& type = "") {
        std::vector<json> out;
        for (const std::string& t : s.Take()) {
            json f = json::parse(t);
            if (f["type"] == "job" && (type.empty() || f["job_type"] == type)) out.push_back(f);
        }
        return out;
    }
    static std::vector<json> Frames(RecordingSession& s) {
        std::vector<json> out;
        for (const std::string& t : s.Take()) out.push_back(json::parse(t));
        return out;
    }
    // An empty node leaves the choice of node to the gateway. The endpoint id is the client's own
    // name for the endpoint and comes back in messages to the client.
    static Proto::WEBRTC_OFFER::Command Offer(const std::string& peer, const std::string& node = "",
                                              const std::string& endpoint = "ep") {
        Proto::WEBRTC_OFFER::Command o(peer, "tag", "video", "v=0", 5, 100, 200, 6000);
        o.rtc_node_id = node;
        o.endpoint_id = endpoint;
        return o;
    }
    static Proto::WEBRTC_ICE_CANDIDATE::Command Candidate(const std::string& peer,
                                                          const std::string& node) {
        return {peer, "tag", "video", node, "candidate:1", "0", 0, "ep"};
    }
    // Plays the node's answer to a start job. The job id is what ties the answer to its offer, and
    // so to the client.
    void Answer(const std::shared_ptr<RecordingSession>& node, const json& start,
                const std::string& sdp) {
        can_.Message(node, json{{"type", "job_event"},
                                {"job_id", start["job_id"]},
                                {"status", "answer"},
                                {"data", {{"sdp", sdp}}}}
                               .dump());
    }

    LocalCalls local_;
    Processor::CanManager can_;
    std::unique_ptr<Processor::IWebRTCGateway> gateway_;
};

TEST_F(CanRtcGatewayTest, WhatFindsNoRtcNodeGoesToTheLocalGateway) {
    // A connected node is not enough: this one has another role, so the first offer finds no node
    // for it.
    auto recorder = Node("rec-1", "recorder");
    auto client = std::make_shared<RecordingSession>();
    gateway_->HandleOffer(client, Offer("no-node"), "key");
    auto rtc = Node("rtc-1");
    // An rtc node is connected by now, but the offer names a different one. It must go to the
    // local gateway and not be moved to rtc-1.
    gateway_->HandleOffer(client, Offer("unknown-node", "rtc-9"), "key");
    gateway_->HandleIceCandidate(client, Candidate("cand-unknown", "rtc-9"));
    // A replacement of no session is not passed on: "replace" is missing from the list below.
    gateway_->ReplaceSession(nullptr, client);
    gateway_->EndSession(client);
    EXPECT_EQ(local_.calls, (std::vector<std::string>{"offer no-node", "offer unknown-node",
                                                      "candidate cand-unknown", "end"}));
    EXPECT_TRUE(Jobs(*rtc).empty());
    EXPECT_TRUE(Jobs(*recorder).empty());
}

// An offer that no node takes ends with the empty answer, and its end is told once: the core
// gives back what it bound for the peer.
TEST_F(CanRtcGatewayTest, AnOfferEveryNodeFailsIsToldEnded) {
    auto rtc = Node("rtc-1");
    auto client = std::make_shared<RecordingSession>();
    int ended = 0;
    // Adds 1 for the right session and 100 for a wrong one, so a final 1 proves one call with the
    // client's own session.
    gateway_->HandleOffer(client, Offer("sub"), "key",
                          [&ended, client](const Session& s) { ended += s == client ? 1 : 100; });
    const std::vector<json> starts = Jobs(*rtc, "rtc.endpoint.start");
    ASSERT_EQ(starts.size(), 1u);
    // While the only node still works on the job, the peer has not ended.
    EXPECT_EQ(ended, 0);
    // No other node is left to try, so this failure is final and the client gets its answer with
    // an empty sdp.
    can_.Message(
        rtc,
        json{{"type", "job_event"}, {"job_id", starts[0]["job_id"]}, {"status", "failed"}}.dump());
    EXPECT_EQ(ended, 1);
    const std::vector<json> frames = Frames(*client);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["webrtc_answer"]["sdp"], "");
}

// A peer offered again is ended before its new offer binds anything: its endpoint's start job
// withdrawn, its node told to drop it, its end told at once; the local gateway asked to end its
// own peer of that name too; other peers and other sessions' peers keep running.
TEST_F(CanRtcGatewayTest, EndPeerEndsThatPeerOnlyAndTellsItsEndAtOnce) {
    auto rtc = Node("rtc-1");
    auto client = std::make_shared<RecordingSession>();
    auto other = std::make_shared<RecordingSession>();
    std::vector<std::string> ended;
    const auto end = [&ended](std::string name) {
        return [&ended, name](const Session&) { ended.push_back(name); };
    };
    gateway_->HandleOffer(client, Offer("sub", "", "ep-1"), "key", end("sub"));
    gateway_->HandleOffer(client, Offer("kept", "", "ep-2"), "key", end("kept"));
    // The same peer name under another session; ending the client's "sub" must not touch it.
    gateway_->HandleOffer(other, Offer("sub", "", "ep-3"), "key", end("other sub"));
    const std::vector<json> starts = Jobs(*rtc, "rtc.endpoint.start");
    ASSERT_EQ(starts.size(), 3u);

    // The route passed here carries the endpoint id "ep" while the peer was started with "ep-1",
    // so the peer is found without matching that id.
    gateway_->EndPeer(client, Offer("sub"));
    EXPECT_EQ(ended, std::vector<std::string>{"sub"});
    // Frames, not Jobs, because the job_cancel frame would be dropped by Jobs.
    const std::vector<json> frames = Frames(*rtc);
    std::vector<std::string> seen;
    for (const json& f : frames) {
        seen.push_back(f["type"].get<std::string>() + " " +
                       (f["type"] == "job" ? f["payload"]["endpoint_id"].get<std::string>()
                                           : f["job_id"].get<std::string>()));
    }
    // The start job is withdrawn first, then a job names the endpoint to drop. The endpoint id is
    // taken from the start job because that is the id the node knows.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "job_cancel " + starts[0]["job_id"].get<std::string>(),
                        "job " + starts[0]["payload"]["endpoint_id"].get<std::string>()}));
    EXPECT_EQ(local_.calls, std::vector<std::string>{"end peer sub"});
    // Ended once: a second call and a late answer find nothing.
    gateway_->EndPeer(client, Offer("sub"));
    // The start job was cancelled, so its answer must neither reach the client nor tell the end
    // again.
    Answer(rtc, starts[0], "v=0 late");
    EXPECT_EQ(ended, std::vector<std::string>{"sub"});
    EXPECT_TRUE(client->Take().empty());
}

TEST_F(CanRtcGatewayTest, EndSessionStopsEveryEndpointOfTheConnectionAndDropsItsEvents) {
    auto rtc = Node("rtc-1");
    auto client = std::make_shared<RecordingSession>();
    gateway_->HandleOffer(client, Offer("pub", "", "ep-1"), "key");
    gateway_->HandleOffer(client, Offer("sub", "", "ep-2"), "key");
    const std::vector<json> starts = Jobs(*rtc, "rtc.endpoint.start");
    ASSERT_EQ(starts.size(), 2u);  // both on the one node at once

    gateway_->EndSession(client);
    const std::vector<json> stops = Jobs(*rtc, "rtc.endpoint.stop");
    ASSERT_EQ(stops.size(), 2u);
    // The stops carry the ids of the start jobs and come in the order of the offers.
    EXPECT_EQ(stops[0]["payload"]["endpoint_id"], starts[0]["payload"]["endpoint_id"]);
    EXPECT_EQ(stops[1]["payload"]["endpoint_id"], starts[1]["payload"]["endpoint_id"]);
    // The local gateway is told as well, since it may hold peers of the same connection.
    EXPECT_EQ(local_.calls, std::vector<std::string>{"end"});
    // A late answer finds nothing to answer.
    Answer(rtc, starts[0], "v=0 late");
    EXPECT_TRUE(client->Take().empty());
}

TEST_F(CanRtcGatewayTest, ReplacedSessionReceivesAnswersAndSendsCandidates) {
    auto rtc = Node("rtc-1");
    auto before = std::make_shared<RecordingSession>();
    auto after = std::make_shared<RecordingSession>();
    gateway_->HandleOffer(before, Offer("pub", "", "ep"), "key");
    // Using at makes a missing start job fail the test by an exception instead of reading past the
    // end.
    const json start = Jobs(*rtc, "rtc.endpoint.start").at(0);
    // The offer is still waiting for its answer here, so the answer has to follow the peer to the
    // new session.
    gateway_->ReplaceSession(before, after);
    EXPECT_EQ(local_.calls, std::vector<std::string>{"replace"});

    Answer(rtc, start, "v=0 moved");
    EXPECT_TRUE(before->Take().empty());
    const std::vector<json> got = Frames(*after);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["webrtc_answer"]["sdp"], "v=0 moved");
    // The client gets back the endpoint id it sent, whatever id the job to the node carried.
    EXPECT_EQ(got[0]["webrtc_answer"]["endpoint_id"], "ep");

    // Without a node named, a candidate goes to the first listed node, where the moved
    // endpoint runs under the id it was made with.
    gateway_->HandleIceCandidate(after, Candidate("pub", ""));
    const std::vector<json> ice = Jobs(*rtc, "rtc.endpoint.ice");
    ASSERT_EQ(ice.size(), 1u);
    EXPECT_EQ(ice[0]["payload"]["endpoint_id"], start["payload"]["endpoint_id"]);
    // The old connection ends nothing now; the new one stops the endpoint.
    gateway_->EndSession(before);
    EXPECT_TRUE(Jobs(*rtc, "rtc.endpoint.stop").empty());
    gateway_->EndSession(after);
    EXPECT_EQ(Jobs(*rtc, "rtc.endpoint.stop").size(), 1u);
}

TEST_F(CanRtcGatewayTest, LossOfOtherRolesChangesNothing) {
    // Both nodes use the id "rtc-1" and differ only in role, so a loss matched by id alone would
    // wrongly end the client's peer.
    auto recorder = Node("rtc-1", "recorder");
    auto rtc = Node("rtc-1");
    auto client = std::make_shared<RecordingSession>();
    gateway_->HandleOffer(client, Offer("pub"), "key");
    ASSERT_EQ(Jobs(*rtc, "rtc.endpoint.start").size(), 1u);
    can_.Close(recorder);
    EXPECT_TRUE(client->Take().empty());
    can_.Close(rtc);
    const std::vector<json> got = Frames(*client);
    ASSERT_EQ(got.size(), 1u);
    // The offer named no node, so the rtc_node_id here is the one the gateway picked. The loss
    // came before any answer, and this notice is the only frame. The JSON library writes keys in
    // sorted order, which makes the exact text stable.
    EXPECT_EQ(got[0].dump(),
              R"({"webrtc_route_lost":{"conference_tag":"tag","device_id":5,"endpoint_id":"ep",)"
              R"("peer_id":"pub","rtc_node_id":"rtc-1","scope":"video"}})");
}

TEST_F(CanRtcGatewayTest, DestructionWithOffersWaitingEndsPromptlyAndSendsNoStop) {
    auto rtc = Node("rtc-1");
    auto client = std::make_shared<RecordingSession>();
    gateway_->HandleOffer(client, Offer("pub"), "key");
    const json start = Jobs(*rtc, "rtc.endpoint.start").at(0);
    // The destructor runs on another thread so that the wait can be limited. The offer is
    // unanswered and its deadline is ten minutes away, so a destructor that waited for it would
    // miss the ten seconds.
    auto done = std::async(std::launch::async, [this] { gateway_.reset(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(Jobs(*rtc).empty());
    // The manager outlives the gateway and still accepts the node's event, which must now lead
    // nowhere.
    Answer(rtc, start, "v=0 after");
    EXPECT_TRUE(client->Take().empty());
    // The manager no longer calls into the gateway when a node goes.
    can_.Close(rtc);
    EXPECT_TRUE(client->Take().empty());
}

}  // namespace
