// The WebRTC signalling over the media area with its real media bridge: what an offer is
// bound to on the relay comes from the pool and the registry (read back from the bridge's log of
// the binding), and the offers the core refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "processor/can/CanManager.h"
#include "processor/media/Media.h"
#include "processor/media/TranslatorPool.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/MemberGrant.h"
#include "proto/CmdDeviceConnect.h"
#include "proto/CmdDeviceParams.h"
#include "proto/CmdWebRTC.h"
#include "support/MediaAreaFixture.h"
#include "support/RecordingSession.h"

namespace {

using mvtest::RecordingSession;
using nlohmann::json;
using Processor::MemberGrant;
using Proto::DeviceType;
using Session = std::shared_ptr<RecordingSession>;

// Client puts users into the conference with this tag and Offer names the same tag, so the two
// have to stay equal for an offer to find its sender's conference.
constexpr char kTag[] = "weekly";
// Goes into the configuration as the CAN ServiceToken and is presented again when a node opens its
// link; if the two differed, the hello helper would be opening links with the wrong token.
constexpr char kCanToken[] = "can-token";

// Every frame written since the last call, as "name:body".
std::vector<std::string> Frames(RecordingSession& s) {
    std::vector<std::string> out;
    for (const std::string& m : s.Take()) {
        const json f = json::parse(m);
        // Each frame is an object with its name as the first key. The default json type keeps keys
        // sorted, so dump() gives the body in alphabetical key order whatever order it was written
        // in, and expected texts must follow that order.
        out.push_back(f.begin().key() + ":" + f.begin().value().dump());
    }
    return out;
}

class WebRTCSignallingTest : public mvtest::MediaAreaFixture {
protected:
    WebRTCSignallingTest()
        : MediaAreaFixture("[WebRTC]\nBindAddress=127.0.0.1\n[CAN]\nServiceToken=" +
                           std::string(kCanToken) + "\n") {}

    void SetUp() override {
        MediaAreaFixture::SetUp();
        conferences_.AddConference(kTag, 7, "Weekly", "", Proto::ConferenceType::Undefined, 1, 0,
                                   false);
    }

    // Registers a user and, unless grants is negative, puts it into the conference. Zero therefore
    // means a member without any grant, while -1 means a user in no conference. The 64-character
    // text repeats one letter picked from the id, 'b' for 1001 and 'c' for 1002, so it differs
    // between ids less than 20 apart. The access token matters only to the test that adds media
    // channels.
    Session Client(int64_t id, int64_t grants, const std::string& accessToken = "") {
        auto s = std::make_shared<RecordingSession>();
        clients_.AddClient(s, Proto::MemberType::User, "u" + std::to_string(id),
                           "User " + std::to_string(id), id, {}, 0, 0, 0,
                           std::string(64, static_cast<char>('a' + id % 20)), accessToken, "");
        // The sign has to be tested before the cast: -1 as uint32_t would be 4294967295, a member
        // with every grant bit set.
        if (grants >= 0) {
            conferences_.AddClient(Processor::ConferenceKey::Tag(kTag), id, s,
                                   static_cast<uint32_t>(grants), 0, false, false, false);
        }
        return s;
    }

    // A device of the session on the relay: its id and author SSRC.
    std::pair<uint32_t, uint32_t> Announce(const Session& s, DeviceType type) {
        // Empties the session first, so that the frame read at index 0 below is the reply to
        // GetNewDeviceParams and not one left from setup.
        s->Take();
        media_->GetNewDeviceParams(s, {});
        const json params = json::parse(s->Take().at(0))["device_params"];
        Proto::DEVICE_CONNECT::Command cmd;
        cmd.device_type = type;
        // The device is registered under exactly the id and SSRC the server has just handed out,
        // which lets a test compare the bridge's binding with the returned pair.
        cmd.device_id = params["id"];
        cmd.author_ssrc = params["ssrc"];
        media_->AddCaptureDevice(s, cmd);
        // Drops whatever the registration wrote to the owner, so later checks of its frames start
        // empty.
        s->Take();
        return {cmd.device_id, cmd.author_ssrc};
    }

    // The client's relay identifiers are all wrong on purpose: the core must not use them.
    static Proto::WEBRTC_OFFER::Command Offer(const std::string& peer, const std::string& scope,
                                              uint32_t device) {
        // The trailing 7, 7 and 9 are the same in every offer. A 7 turning up as the receiver SSRC
        // of a binding would show that it was copied from the client.
        return {peer, kTag, scope, "v=0", device, 7, 7, 9};
    }

    // The bridge's record of the relay binding made for the peer: author SSRC, receiver SSRC and
    // relay port.
    std::optional<std::vector<uint32_t>> Binding(const std::string& peer) {
        // The peer is the second part of the key between bars. It is pasted into the pattern
        // unescaped, so test peer names must hold no regex characters. The search stops at the
        // first match, so a peer name used twice in one test would give its oldest binding.
        const std::regex re("WebRTC media binding created \\(key: [^|]+\\|" + peer +
                            "\\|[^,]*, device_id: \\d+, author_ssrc: (\\d+), receiver_ssrc: "
                            "(\\d+), translator_host: 127.0.0.1, translator_port: (\\d+),");
        std::smatch m;
        // The match object keeps iterators into the searched string, so the log text needs a named
        // variable that lives until the groups have been converted.
        const std::string text = logs_.System();
        if (!std::regex_search(text, m, re)) return std::nullopt;
        return std::vector<uint32_t>{static_cast<uint32_t>(std::stoul(m[1])),
                                     static_cast<uint32_t>(std::stoul(m[2])),
                                     static_cast<uint32_t>(std::stoul(m[3]))};
    }
};

// Alice publishes her camera and bob, who has no grants, subscribes to it. Both bindings must
// carry the SSRC that Announce returned and the pool's start port. They are read from the log,
// which keeps the record even after a peer has ended.
TEST_F(WebRTCSignallingTest, OffersAreBoundToTheRelayByTheServerOnly) {
    const Session alice = Client(1001, MemberGrant::speaker);
    const Session bob = Client(1002, 0);
    const auto [camera, cameraSsrc] = Announce(alice, DeviceType::Camera);
    const uint16_t port = media_->Translators().GetStartPort();

    signalling_->WebRTCOffer(alice, Offer("pub", "video", camera));
    // The receiver SSRC is 0 here because a publish sends media to the relay and takes no receiver
    // from it.
    EXPECT_EQ(Binding("pub"), (std::vector<uint32_t>{cameraSsrc, 0, port})) << logs_.System();

    // Taken after the publish and before the subscribe, so the comparison at the end covers just
    // the receiver taken for bob.
    const uint32_t receiversBefore = media_->Translators().GetStatsSnapshot().active_receivers;
    signalling_->WebRTCOffer(bob, Offer("sub", "video-subscribe", camera));
    const auto sub = Binding("sub");
    // Must be an ASSERT, since the optional is dereferenced in the lines that follow.
    ASSERT_TRUE(sub) << logs_.System();
    EXPECT_EQ(sub->at(0), cameraSsrc);
    EXPECT_EQ(sub->at(2), port);
    EXPECT_NE(sub->at(1), 7u) << "the receiver SSRC is one the server took for the subscriber";
    // The bridge cannot read the offer's SDP here ("v=0"), so the peer ends at once: the
    // receiver taken for it leaves the stream and the subscriber's list again.
    const auto bobSsrcs = clients_.GetSSRCs(bob);
    EXPECT_EQ(std::find(bobSsrcs.begin(), bobSsrcs.end(), sub->at(1)), bobSsrcs.end());
    EXPECT_EQ(media_->Translators().GetStatsSnapshot().active_receivers, receiversBefore);
    // Neither offer was answered by the core itself: answers come from the bridge.
    for (const Session& s : {alice, bob}) {
        for (const std::string& f : Frames(*s)) EXPECT_NE(f, "webrtc_answer") << f;
    }
}

// Sends one offer per case and compares all the frames its sender gets, in order. A refused
// publish yields an answer alone; a refused subscribe yields a device_disconnect for the device
// first and then the answer. No refusal may leave a receiver on the relay.
TEST_F(WebRTCSignallingTest, OffersForDevicesNotTheSendersToUseAreRefused) {
    const Session alice = Client(1001, MemberGrant::speaker);
    const Session bob = Client(1002, MemberGrant::speaker);
    const Session carol = Client(1003, -1);  // in no conference
    const Session dave = Client(1004, 0);    // no speaker: its camera is for itself only
    const auto [camera, cameraSsrc] = Announce(alice, DeviceType::Camera);
    const auto [hidden, hiddenSsrc] = Announce(dave, DeviceType::Camera);
    // Builds the expected answer with the real command, then parses and dumps it so that its keys
    // are sorted in the same way as in Frames.
    const auto answer = [](const std::string& peer, const std::string& scope) {
        return "webrtc_answer:" +
               json::parse(Proto::WEBRTC_ANSWER::Command(peer, kTag, scope, "", "", "")
                               .Serialize())["webrtc_answer"]
                   .dump();
    };
    // Typed by hand, hence already in sorted key order. The client and type are 0 even where the
    // device is a known camera with an owner.
    const auto gone = [](uint32_t device) {
        return "device_disconnect:{\"client_id\":0,\"device_id\":" + std::to_string(device) +
               ",\"type\":0}";
    };
    struct Case {
        const char* name;
        Session sender;
        const char* scope;
        uint32_t device;
        std::vector<std::string> frames;
    };
    // The cases mostly change one thing at a time: alice owns the camera she offers as "audio" or
    // "screen", so the scope alone is wrong, while bob's "video" publish has a fitting scope but
    // names her device.
    const Case cases[] = {
        {"a publish of another's device", bob, "video", camera, {answer("p", "video")}},
        {"a publish of a camera as audio", alice, "audio", camera, {answer("p", "audio")}},
        {"an unknown scope", alice, "screen", camera, {answer("p", "screen")}},
        {"a subscribe of a device nobody holds",
         bob,
         "video-subscribe",
         17,
         {gone(17), answer("p", "video-subscribe")}},
        {"a subscribe from outside the conference",
         carol,
         "video-subscribe",
         camera,
         {gone(camera), answer("p", "video-subscribe")}},
        {"a subscribe of a device it may not see",
         bob,
         "video-subscribe",
         hidden,
         {gone(hidden), answer("p", "video-subscribe")}},
        {"a subscribe of a camera as audio",
         bob,
         "audio-subscribe",
         camera,
         {gone(camera), answer("p", "audio-subscribe")}},
    };
    const uint32_t receivers = media_->Translators().GetStatsSnapshot().active_receivers;
    // Announcing devices may have left frames with other members, and the first case of each
    // sender would otherwise see them.
    for (const Session& s : {alice, bob, carol, dave}) s->Take();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signalling_->WebRTCOffer(c.sender, Offer("p", c.scope, c.device));
        // Comparing whole vectors also checks the order of the frames and that nothing further was
        // sent.
        EXPECT_EQ(Frames(*c.sender), c.frames);
    }
    EXPECT_EQ(media_->Translators().GetStatsSnapshot().active_receivers, receivers);
    // The log must show that none of these offers got as far as being received for processing.
    EXPECT_EQ(logs_.System().find("WebRTC offer received"), std::string::npos);
    EXPECT_NE(logs_.Text("Error").find("Processor::WebRTCOffer :: rejecting stale subscribe offer "
                                       "(device_id: 17, peer_id: p, scope: video-subscribe)"),
              std::string::npos);
}

// A registered member gets a reply even when no node is known, as an empty list, and the
// statistics start at zero. A session that was never added to the registry gets no reply to any of
// the three commands.
TEST_F(WebRTCSignallingTest, RoutesStatisticsAndUnauthorizedSessions) {
    const Session alice = Client(1001, 0);
    signalling_->WebRTCRoutes(alice);
    EXPECT_EQ(alice->Take(), std::vector<std::string>{R"({"webrtc_routes":{"routes":[]}})"});
    EXPECT_EQ(media_->GetMediaStats(),
              R"({"active_receivers":0,"active_translations":0,"rtp_in_bytes_total":0,)"
              R"("rtp_in_packets_total":0,"rtp_out_bytes_total":0,"rtp_out_packets_total":0})");

    // Created without Client, so the registry holds no user for it.
    const auto stranger = std::make_shared<RecordingSession>();
    signalling_->WebRTCOffer(stranger, Offer("p", "video", 0));
    signalling_->WebRTCIceCandidate(stranger, {"p", kTag, "video", "candidate:1", "0", 0});
    signalling_->WebRTCRoutes(stranger);
    EXPECT_TRUE(stranger->Written().empty());
    // The front end refuses a session's commands before its logon, with a line of its own
    // within its address's budget; one that reaches the core without a logon (logged off since)
    // adds none.
    EXPECT_EQ(logs_.Text("Error").find("unauthorized"), std::string::npos) << logs_.Text("Error");
}

// Nodes join over CAN with a hello. A node counts when its role is "rtc-translator" and its
// capabilities include "rtc", both compared exactly. The new list is then pushed to alice alone,
// who has both a conference and a media channel; bob lacks the channel and carol the conference.
TEST_F(WebRTCSignallingTest, RtcNodesAreListedAsRoutesAndPushedToWebSocketMediaUsersInConferences) {
    const Session alice = Client(1001, 0, "access-1001");   // in the conference, media channel
    const Session bob = Client(1002, 0);                    // in the conference, no media channel
    const Session carol = Client(1003, -1, "access-1003");  // a media channel, in no conference
    // Attaches a second session as media channel to the user holding the access token. An id of -1
    // would mean this failed, and the push checks below would then prove nothing.
    for (const std::string token : {"access-1001", "access-1003"}) {
        ASSERT_NE(clients_
                      .AddClient(std::make_shared<RecordingSession>(), token,
                                 Processor::ConnectionType::ctMedia)
                      .id,
                  -1);
    }
    // Collects the node ids from all pending route frames and skips other frames. An empty result
    // means no route frame came, whereas "(none)" stands for a frame with an empty list. Ids from
    // several frames add up, so a list pushed twice would show n1 twice. Sorting makes the order
    // of nodes irrelevant.
    const auto routes = [&](const Session& s) {
        std::vector<std::string> ids;
        for (const std::string& m : s->Take()) {
            const json f = json::parse(m);
            if (!f.contains("webrtc_routes")) continue;
            EXPECT_EQ(f.size(), 1u);
            for (const json& r : f["webrtc_routes"]["routes"]) {
                EXPECT_EQ(r.size(), 6u) << r;
                ids.push_back(r["rtc_node_id"]);
            }
            if (ids.empty()) ids.push_back("(none)");
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    // Opens a link with the service token before sending the hello. The returned link is held in a
    // local by the test, so the session object lives through the checks.
    const auto hello = [&](const std::string& node, const std::string& role,
                           const std::vector<std::string>& caps) {
        auto link = std::make_shared<RecordingSession>();
        can_->Open(link, kCanToken);
        can_->Message(
            link, json{{"type", "hello"}, {"node_id", node}, {"role", role}, {"capabilities", caps}}
                      .dump());
        return link;
    };
    for (const Session& s : {alice, bob, carol}) s->Take();
    // Each of these two nodes has one half right: n0 has the role but its capability is in
    // capitals, and n9 has the capability but another role.
    const auto upper = hello("n0", "rtc-translator", {"RTC"});
    const auto recorder = hello("n9", "recorder", {"rtc"});
    EXPECT_TRUE(routes(alice).empty()) << "a capability or role that is not exactly right";
    EXPECT_EQ(logs_.System().find("RTC node registered"), std::string::npos);

    // Here "rtc" comes second in the list, so it need not be the first or only capability.
    const auto first = hello("n1", "rtc-translator", {"video", "rtc"});
    EXPECT_EQ(routes(alice), std::vector<std::string>{"n1"});
    EXPECT_TRUE(routes(bob).empty());
    EXPECT_TRUE(routes(carol).empty());
    // The single session in the log line agrees with the one push seen above, to alice.
    EXPECT_NE(logs_.System().find("RTC node registered; pushed routes to WSM clients (node_id: n1, "
                                  "clients: 2, sessions: 1)"),
              std::string::npos)
        << logs_.System();

    const auto second = hello("n2", "rtc-translator", {"rtc"});
    alice->Take();
    // Bob was pushed nothing but may still ask, and gets both valid nodes; n0 and n9 stay absent.
    signalling_->WebRTCRoutes(bob);
    EXPECT_EQ(routes(bob), (std::vector<std::string>{"n1", "n2"}));
}

}  // namespace
