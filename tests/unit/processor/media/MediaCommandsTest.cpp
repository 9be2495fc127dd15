/*
 * Drives the media commands of logged-on sessions and checks three results of each: the frames
 * written to the sessions, the counters of the relay, and the UDP packets that loopback peers get
 * back. A test logs clients on, has a device id and SSRC issued to a session, announces a device
 * with that pair, and then subscribes, withdraws, leaves or logs out. The order matters, because
 * an announcement is accepted only with identifiers issued to the same session. Reading a
 * session's frames empties its record, so each check sees only what came after the previous read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "processor/media/Media.h"
#include "processor/media/TranslatorPool.h"
#include "processor/media/WSMServer.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/MemberGrant.h"
#include "proto/CmdDeviceConnect.h"
#include "proto/CmdDeviceDisconnect.h"
#include "proto/CmdDeviceParams.h"
#include "proto/CmdMicrophoneActive.h"
#include "proto/CmdRendererConnect.h"
#include "proto/CmdResolutionChange.h"
#include "support/LoopbackPeer.h"
#include "support/MediaAreaFixture.h"
#include "support/RecordingSession.h"
#include "support/RtpPacket.h"
#include "support/SessionFrames.h"
#include "translator/Proof.h"

namespace {

using mvtest::RecordingSession;
using nlohmann::json;
using Processor::MemberGrant;
using Proto::DeviceType;
using Session = std::shared_ptr<RecordingSession>;

// Names the conference that SetUp creates. Calls that take a ConferenceKey use this tag, while
// SetClientGrants takes the numeric id 7 of the same conference.
constexpr char kTag[] = "weekly";

// An RTP packet whose payload repeats the low byte of seq, so comparing whole packets shows which
// one was relayed. With payload 0 only the header is left, which is enough for a receiver to show
// the relay its address.
std::vector<uint8_t> Rtp(uint32_t ssrc, uint16_t seq, size_t payload = 16) {
    auto p = mvtest::RtpPacket(111, ssrc, seq, payload);
    // The fixed RTP header takes the first 12 bytes and must stay as built; only the bytes after
    // it are filled.
    std::fill(p.begin() + 12, p.end(), static_cast<uint8_t>(seq));
    return p;
}

// The bodies of the frames called name written to the session since the last Take.
std::vector<json> Take(RecordingSession& s, const std::string& name) {
    // Frames of other names are taken from the session too and are lost. A test that needs two
    // kinds of frame from one step must therefore call s.Take() once itself and sort them.
    std::vector<json> out;
    for (const std::string& m : s.Take()) {
        // Whatever does not start as a JSON object is skipped before parsing, since json::parse
        // throws on input that is not JSON.
        if (m.empty() || m[0] != '{') continue;
        const json f = json::parse(m);
        if (f.contains(name)) out.push_back(f[name]);
    }
    return out;
}

// Adds one ready conference to the media area, and short ways to log a client on, have identifiers
// issued, and build an announcement.
class MediaCommandsTest : public mvtest::MediaAreaFixture {
protected:
    void SetUp() override {
        MediaAreaFixture::SetUp();
        // Must exist before Client is called with grants of 0 or more, because that joins the new
        // session to this conference.
        conferences_.AddConference(kTag, 7, "Weekly", "", Proto::ConferenceType::Undefined, 1, 0,
                                   false);
    }

    // A logged-on command session; joined to the conference with `grants` unless it is -1.
    Session Client(int64_t id, int64_t grants) {
        auto s = std::make_shared<RecordingSession>();
        // The 64-character string differs between the clients of a test: 1001 % 20 is 1 and gives
        // all 'b', 1002 gives all 'c'. Ids that are 20 apart would share one.
        clients_.AddClient(s, Proto::MemberType::User, "u" + std::to_string(id),
                           "User " + std::to_string(id), id, {}, 0, 0, 0,
                           std::string(64, static_cast<char>('a' + id % 20)), "", "");
        // 0 is a real value here, a member without any grant, so only a negative number can mean
        // that the session stays outside the conference.
        if (grants >= 0) {
            conferences_.AddClient(Processor::ConferenceKey::Tag(kTag), id, s,
                                   static_cast<uint32_t>(grants), 0, false, false, false);
        }
        return s;
    }

    // Device id and SSRC issued to the session.
    std::pair<uint32_t, uint32_t> Issue(const Session& s) {
        // The answer comes as a device_params frame on the session, so reading it also discards
        // whatever was waiting there. Call this before the step whose frames are to be checked.
        media_->GetNewDeviceParams(s, {});
        const auto frames = Take(*s, "device_params");
        EXPECT_EQ(frames.size(), 1u);
        // The check above is an EXPECT because gtest's ASSERT macros cannot be used in a function
        // that returns a value. This early return keeps frames[0] from being read when no answer
        // came.
        if (frames.empty()) return {0, 0};
        return {frames[0]["id"].get<uint32_t>(), frames[0]["ssrc"].get<uint32_t>()};
    }

    // Fills in only what the tests vary; the remaining fields keep the command's defaults.
    Proto::DEVICE_CONNECT::Command Announcement(DeviceType type, uint32_t device, uint32_t ssrc) {
        Proto::DEVICE_CONNECT::Command cmd;
        cmd.device_type = type;
        cmd.device_id = device;
        cmd.author_ssrc = ssrc;
        cmd.name = "device";
        return cmd;
    }

    // A copy of the counters at the moment of the call, so it has to be asked for again after each
    // step.
    Processor::TranslatorPool::Stats Stats() { return media_->Translators().GetStatsSnapshot(); }
};

TEST_F(MediaCommandsTest, AnnouncedMicrophoneReachesTheMemberThatHearsItAndNoStranger) {
    const Session alice = Client(1001, MemberGrant::speaker);
    const Session bob = Client(1002, 0);
    const Session carol = Client(1003, -1);  // logged on, in no conference
    const auto [device, ssrc] = Issue(alice);
    // Announcing also subscribes the members who may hear the device: Bob's offer below already
    // carries a receiver SSRC, though he asked for nothing.
    media_->AddCaptureDevice(alice, Announcement(DeviceType::Microphone, device, ssrc));

    const auto own = Take(*alice, "device_connect");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0]["connect_type"], 1);
    const auto offers = Take(*bob, "device_connect");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0]["connect_type"], 2);
    EXPECT_EQ(offers[0]["author_ssrc"], ssrc);
    EXPECT_EQ(offers[0]["port"], own[0]["port"]);
    const auto port = offers[0]["port"].get<uint16_t>();
    const auto receiverSsrc = offers[0]["receiver_ssrc"].get<uint32_t>();
    EXPECT_TRUE(Take(*carol, "device_connect").empty());

    // A stranger's subscribe, with an SSRC issued to it, is refused.
    const auto [carolDevice, carolSsrc] = Issue(carol);
    // Carol's SSRC is validly issued to her, so the refusal comes from her being outside the
    // conference and not from the identifier.
    media_->AddReceiverToTranslation(carol, Proto::RENDERER_CONNECT::Command(device, carolSsrc));
    // A member's subscribe with an SSRC it was never given is refused too.
    media_->AddReceiverToTranslation(bob, Proto::RENDERER_CONNECT::Command(device, 424242));
    // The one receiver is Bob's, placed by the announcement; neither of the two refused
    // subscriptions added another.
    EXPECT_EQ(Stats().active_receivers, 1u);

    LoopbackPeer alicePeer, bobPeer, carolPeer;
    // Bob's packet must come before the media, since it shows the relay where his receiver SSRC is
    // to be served. Carol sends the same kind of packet with both refused SSRCs, to show that they
    // open nothing.
    bobPeer.SendTo(port, Rtp(receiverSsrc, 0, 0));
    carolPeer.SendTo(port, Rtp(carolSsrc, 0, 0));
    carolPeer.SendTo(port, Rtp(424242, 0, 0));
    for (uint16_t seq = 1; seq <= 3; ++seq) alicePeer.SendTo(port, Rtp(ssrc, seq));
    for (uint16_t seq = 1; seq <= 3; ++seq) EXPECT_EQ(bobPeer.Receive(), Rtp(ssrc, seq));
    // Checked after Bob has received all three packets, so the relay has already handled the media
    // by then.
    EXPECT_FALSE(carolPeer.HasPending());
    // Three packets in and one receiver make three out; a second receiver would have made it six.
    EXPECT_EQ(Stats().rtp_out_packets_total, 3u);
}

TEST_F(MediaCommandsTest, SessionsActOnlyOnIdentifiersAndDevicesOfTheirOwn) {
    const Session alice = Client(1001, MemberGrant::speaker);
    const Session bob = Client(1002, 0);
    const auto [device, ssrc] = Issue(alice);

    // Identifiers nobody issued, or issued to another session, are not announced.
    media_->AddCaptureDevice(alice, Announcement(DeviceType::Camera, device + 500, ssrc));
    // Bob uses the very pair issued to Alice: both numbers are genuine, but they belong to another
    // session.
    media_->AddCaptureDevice(bob, Announcement(DeviceType::Camera, device, ssrc));
    EXPECT_TRUE(Take(*alice, "device_connect").empty());
    EXPECT_TRUE(Take(*bob, "device_connect").empty());
    EXPECT_EQ(Stats().active_translations, 0u);

    // The same pair still works for Alice, so the refused attempts above have not used it up.
    media_->AddCaptureDevice(alice, Announcement(DeviceType::Camera, device, ssrc));
    ASSERT_EQ(Take(*alice, "device_connect").size(), 1u);
    ASSERT_EQ(Take(*bob, "device_connect").size(), 1u);

    struct Case {
        const char* name;
        std::function<void()> act;
    };
    // Each act names an existing device but comes from the wrong session or under the wrong client
    // id. None may write a frame to either side or end the stream.
    const Case foreign[] = {
        {"removal of another's device",
         [&] {
             media_->DeleteCaptureDevice(bob, {DeviceType::Camera, device, 1001});
         }},
        {"microphone activity for another's device",
         [&] {
             media_->MicrophoneActive(bob, {Proto::MICROPHONE_ACTIVE::ActiveType{1}, device, 1002});
         }},
        {"microphone activity in another's name",
         [&] {
             media_->MicrophoneActive(alice,
                                      {Proto::MICROPHONE_ACTIVE::ActiveType{1}, device, 1002});
         }},
        {"resolution of another's device",
         [&] { media_->ChangeResolution(bob, Proto::RESOLUTION_CHANGE::Command(device, 1)); }},
    };
    for (const Case& c : foreign) {
        SCOPED_TRACE(c.name);
        c.act();
        EXPECT_TRUE(alice->Take().empty());
        EXPECT_TRUE(bob->Take().empty());
        EXPECT_EQ(Stats().active_translations, 1u);
    }
    // The owner's own state is relayed.
    media_->MicrophoneActive(alice, {Proto::MICROPHONE_ACTIVE::ActiveType{1}, device, 1001});
    EXPECT_EQ(Take(*bob, "microphone_active").size(), 1u);
    // Neither the type nor the client id given here is right, yet the notice below says type 1,
    // the camera. It therefore describes the device as announced and not as the command names it.
    media_->DeleteCaptureDevice(alice, {DeviceType::Undefined, device, 0});
    const auto gone = Take(*bob, "device_disconnect");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]["type"], 1);
    EXPECT_EQ(Stats().active_translations, 0u);
}

TEST_F(MediaCommandsTest, InvisibleDevicesAreNeitherOfferedNorSubscribed) {
    const Session alice = Client(1001, 0);  // no speaker: its camera is for itself only
    const Session bob = Client(1002, 0);
    const auto [device, ssrc] = Issue(alice);
    media_->AddCaptureDevice(alice, Announcement(DeviceType::Camera, device, ssrc));
    const auto states = Take(*bob, "change_member_state");
    ASSERT_EQ(states.size(), 1u);
    // The body of this frame is itself an array of members, hence the second index.
    EXPECT_EQ(states[0][0]["id"], 1001);
    EXPECT_FALSE(states[0][0].contains("has_camera"));
    EXPECT_TRUE(Take(*bob, "device_connect").empty());
    const auto [bobDevice, bobSsrc] = Issue(bob);
    // The SSRC is Bob's own and he is a member, so only the device's invisibility to him is left
    // as a ground for refusal.
    media_->AddReceiverToTranslation(bob, Proto::RENDERER_CONNECT::Command(device, bobSsrc));
    EXPECT_EQ(Stats().active_receivers, 0u);

    // A read-only member is refused a camera.
    const Session dave = Client(1004, MemberGrant::readonly);
    const auto [daveDevice, daveSsrc] = Issue(dave);
    media_->AddCaptureDevice(dave, Announcement(DeviceType::Camera, daveDevice, daveSsrc));
    const auto refusal = Take(*dave, "member_action");
    ASSERT_EQ(refusal.size(), 1u);
    EXPECT_EQ(refusal[0]["action"], 1);
    // This one is Alice's camera: a device that nobody else may see still has its stream, and
    // Dave's refused one added none.
    EXPECT_EQ(Stats().active_translations, 1u);
}

TEST_F(MediaCommandsTest, AnUnprovenAuthorAddressIsNotLearnedUntilTheKeyPacketComes) {
    const Session alice = Client(1001, MemberGrant::speaker);
    const Session bob = Client(1002, 0);
    const auto [device, ssrc] = Issue(alice);
    media_->AddCaptureDevice(alice, Announcement(DeviceType::Microphone, device, ssrc));
    const auto offer = Take(*bob, "device_connect").at(0);
    const auto port = offer["port"].get<uint16_t>();
    LoopbackPeer bobPeer, elsewhere(false, "127.0.0.9");
    bobPeer.SendTo(port, Rtp(offer["receiver_ssrc"].get<uint32_t>(), 0, 0));
    elsewhere.SendTo(port, Rtp(ssrc, 1));  // names the author, from a host that is not its own
    // The secure key, which Bob was handed with the offer, proves nothing.
    const std::string secureKey = offer["secure_key"].get<std::string>();
    // Makes sure the key tried next really is Alice's secure key, so that its rejection is not
    // merely that of a wrong string.
    ASSERT_EQ(secureKey, clients_.GetSecureKey(alice));
    elsewhere.SendTo(port, Translator::MakeKeyPacket(ssrc, secureKey));
    elsewhere.SendTo(port, Rtp(ssrc, 2));
    // The proof made from Alice's access token does.
    const std::string token = clients_.GetAccessToken(alice);
    ASSERT_FALSE(token.empty());
    // The proof is derived from the token and the SSRC together. Once it arrives, the author's
    // packets from this address are relayed.
    elsewhere.SendTo(port, Translator::MakeKeyPacket(ssrc, Translator::ProofKey(token, ssrc)));
    elsewhere.SendTo(port, Rtp(ssrc, 3));
    // The first packet Bob gets is number 3, so 1 and 2 were dropped and not merely held back
    // until the proof came.
    EXPECT_EQ(bobPeer.Receive(), Rtp(ssrc, 3));
    // The three are packet 1, the key packet made from the secure key, and packet 2.
    EXPECT_EQ(Stats().unproven_dropped_total, 3u);
}

TEST_F(MediaCommandsTest, LogoutReleasesDevicesAndReceiversAndHandOverNotifies) {
    const Session alice = Client(1001, MemberGrant::speaker);
    const Session bob = Client(1002, MemberGrant::speaker);
    const auto [aDevice, aSsrc] = Issue(alice);
    const auto [bDevice, bSsrc] = Issue(bob);
    media_->AddCaptureDevice(alice, Announcement(DeviceType::Microphone, aDevice, aSsrc));
    media_->AddCaptureDevice(bob, Announcement(DeviceType::Microphone, bDevice, bSsrc));
    EXPECT_EQ(Stats().active_translations, 2u);
    EXPECT_EQ(Stats().active_receivers, 2u);
    // Clears the frames of the announcements, so that the next read holds only what the hand-over
    // sends.
    alice->Take();
    bob->Take();

    // Only tells the other members that Alice's devices are gone; releasing them is left to the
    // logout further down.
    media_->NotifyDeviceDisconnects(Processor::ConferenceKey::Tag(kTag), alice);
    const auto notices = Take(*bob, "device_disconnect");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["device_id"], aDevice);
    EXPECT_EQ(notices[0]["client_id"], 1001);

    Logout(alice);
    // Alice's stream is gone and she no longer receives Bob's.
    EXPECT_EQ(Stats().active_translations, 1u);
    // Both receivers go for different reasons: Bob's because Alice's stream ended, Alice's because
    // its viewer left.
    EXPECT_EQ(Stats().active_receivers, 0u);
}

TEST_F(MediaCommandsTest, LeavingTheConferenceUnsubscribesBothWaysAndKeepsTheDevices) {
    const Session alice = Client(1001, MemberGrant::speaker);
    const Session bob = Client(1002, MemberGrant::speaker);
    const Session carol = Client(1003, MemberGrant::speaker);
    const auto [aDevice, aSsrc] = Issue(alice);
    const auto [bDevice, bSsrc] = Issue(bob);
    media_->AddCaptureDevice(alice, Announcement(DeviceType::Microphone, aDevice, aSsrc));
    media_->AddCaptureDevice(bob, Announcement(DeviceType::Microphone, bDevice, bSsrc));
    // Two streams with two listeners each; an author does not receive its own stream.
    EXPECT_EQ(Stats().active_receivers, 4u);  // Bob and Carol hear Alice; Alice and Carol, Bob

    Leave(alice);
    // Only Carol still hears Bob; Alice's stream and device stay hers.
    EXPECT_EQ(Stats().active_receivers, 1u);
    EXPECT_EQ(Stats().active_translations, 2u);
    EXPECT_TRUE(clients_.GetSSRCs(alice).empty());
    EXPECT_EQ(clients_.GetDevices(alice).count(static_cast<int32_t>(aDevice)), 1u);

    // Back in the conference, she announces it again and is heard again.
    conferences_.AddClient(Processor::ConferenceKey::Tag(kTag), 1001, alice, MemberGrant::speaker,
                           0, false, false, false);
    // The pair from before is accepted again because leaving did not take the device away. Bob and
    // Carol hear her once more, 1 + 2 = 3; her own receiver of Bob's stream does not come back
    // with the announcement, or it would be 4.
    media_->AddCaptureDevice(alice, Announcement(DeviceType::Microphone, aDevice, aSsrc));
    EXPECT_EQ(Stats().active_receivers, 3u);
}

// A subscription decided before the viewer left or lost the right to hear the device, and
// placed after that change had withdrawn the viewer's media, is taken back by the check that
// follows every placement: off the stream and out of the viewer's list.
TEST_F(MediaCommandsTest, ASubscriptionPlacedAfterTheViewerLostTheDeviceIsTakenBack) {
    struct Case {
        const char* name;
        std::function<void(const Session& viewer, uint32_t device)> change;
    };
    const Case kChanges[] = {
        {"the viewer left the conference",
         [this](const Session& viewer, uint32_t) { Leave(viewer); }},
        {"the viewer was made deaf",
         [this](const Session& viewer, uint32_t device) {
             conferences_.SetClientGrants(7, 1002, MemberGrant::deaf);
             media_->WithdrawDevice(viewer, device, DeviceType::Microphone, 1001);
         }},
    };
    const Session alice = Client(1001, MemberGrant::speaker);
    const auto [device, ssrc] = Issue(alice);
    media_->AddCaptureDevice(alice, Announcement(DeviceType::Microphone, device, ssrc));
    for (const Case& c : kChanges) {
        SCOPED_TRACE(c.name);
        const Session bob = Client(1002, 0);
        c.change(bob, device);
        // Drawn and placed by hand after the change, which reproduces the late order without
        // needing two threads. PlaceReceiver itself does not ask whether the viewer may still hear
        // the device, so the placement succeeds.
        const uint32_t late = media_->NextSsrc();
        const auto placed = media_->PlaceReceiver(bob, device, late, bob, "test");
        ASSERT_NE(placed.port, 0);
        EXPECT_EQ(clients_.GetSSRCs(bob), std::vector<uint32_t>{late});
        EXPECT_EQ(Stats().active_receivers, 1u);

        // False means the subscription was not kept. Both records must be undone, the viewer's
        // list and the relay's receiver, or one would outlive the other.
        EXPECT_FALSE(media_->KeepSubscription(alice, bob, device, late));
        EXPECT_TRUE(clients_.GetSSRCs(bob).empty());
        EXPECT_EQ(Stats().active_receivers, 0u);
        // Each round logs on a Bob of its own under the same id, so this one has to go first.
        Logout(bob);
    }
}

// A viewer that loses a device loses every receiver it holds of it, and is told (which devices
// a change takes away is the conference area's settle, tested there over this relay).
TEST_F(MediaCommandsTest, AWithdrawnDeviceTakesTheViewersReceiversWithIt) {
    const Session alice = Client(1001, MemberGrant::speaker);
    const Session bob = Client(1002, 0);
    const auto [camera, cameraSsrc] = Issue(alice);
    const auto [mic, micSsrc] = Issue(alice);
    media_->AddCaptureDevice(alice, Announcement(DeviceType::Camera, camera, cameraSsrc));
    media_->AddCaptureDevice(alice, Announcement(DeviceType::Microphone, mic, micSsrc));
    ASSERT_EQ(clients_.GetSSRCs(bob).size(), 2u);
    bob->Take();

    // Alice stops speaking: Bob may see and hear neither.
    conferences_.SetClientGrants(7, 1001, 0);
    // Changing the grants does not touch the receivers; each device has to be withdrawn by a call
    // of its own. That is why one SSRC remains after the camera and none after the microphone.
    media_->WithdrawDevice(bob, camera, DeviceType::Camera, 1001);
    EXPECT_EQ(clients_.GetSSRCs(bob).size(), 1u);
    media_->WithdrawDevice(bob, mic, DeviceType::Microphone, 1001);
    EXPECT_TRUE(clients_.GetSSRCs(bob).empty());
    EXPECT_EQ(Stats().active_receivers, 0u);
    const auto notices = Take(*bob, "device_disconnect");
    ASSERT_EQ(notices.size(), 2u);
    // The notices come in the order of the withdrawals, and client_id names the owner of the
    // device, not the viewer who lost it.
    EXPECT_EQ(notices[0], (json{{"type", 1}, {"device_id", camera}, {"client_id", 1001}}));
    EXPECT_EQ(notices[1], (json{{"type", 4}, {"device_id", mic}, {"client_id", 1001}}));
}

TEST_F(MediaCommandsTest, MediaAddressesListEveryOpenRelayPortAndTheWebSocketPort) {
    const Session alice = Client(1001, -1);
    media_->RequestMediaAddresses(alice);
    const auto lists = Take(*alice, "media_addresses_list");
    ASSERT_EQ(lists.size(), 1u);
    const auto ports = media_->Translators().GetPorts();
    ASSERT_EQ(ports.size(), 1u);
    const std::string host = media_->MediaAddress();
    EXPECT_EQ(lists[0], json::array({"rtp://" + host + ":" + std::to_string(ports[0]),
                                     "ws://" + host + ":443"}));
    // A session that never logged on gets no answer at all, not even an empty list.
    auto stranger = std::make_shared<RecordingSession>();
    media_->RequestMediaAddresses(stranger);
    EXPECT_TRUE(stranger->Written().empty());
}

// A frame of the WebSocket media channel to `port`.
std::string Frame(uint32_t ssrc, uint16_t port, const std::vector<uint8_t>& payload) {
    // The header is 10 bytes: the SSRC in bytes 2 to 5 and the port in 6 and 7, both with the high
    // byte first. Port 443, 0x01BB, becomes 0x01 0xBB. Bytes that are not set stay zero, and the
    // payload follows at byte 10.
    std::string f(10, '\0');
    f[0] = 1;
    for (int i = 0; i < 4; ++i) f[2 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    f[6] = static_cast<char>(port >> 8);
    f[7] = static_cast<char>(port);
    f.append(payload.begin(), payload.end());
    return f;
}

TEST_F(MediaCommandsTest, WebSocketMediaNeedsAMediaLogonAndARelayPort) {
    const Session alice = Client(1001, -1);
    const auto media = std::make_shared<RecordingSession>();
    // The media session logs on with the access token of Alice's command session, so that session
    // has to be logged on first.
    ASSERT_NE(clients_
                  .AddClient(media, clients_.GetClient(alice).access_token,
                             Processor::ConnectionType::ctMedia)
                  .id,
              -1);
    const uint16_t relay = media_->Translators().GetStartPort();
    // An RTCP application packet, type 204. Its length field of 4 means (4 + 1) * 4 = 20 bytes,
    // exactly the size of this array, and the next four bytes repeat the SSRC 9 of the frame that
    // carries it.
    std::vector<uint8_t> echo{0x80, 204, 0, 4, 0, 0, 0, 9, 0, 0, 0, 5, 1, 2, 3, 4, 5, 6, 7, 8};
    // A real open socket, so a frame let through to a wrong port would show up here as a pending
    // packet.
    LoopbackPeer notRelay;

    struct Case {
        const char* name;
        Session session;
        uint16_t port;
        bool answered;
    };
    // The answered case must stay last: it opens a socket, and the refused ones expect a count of
    // zero.
    const Case cases[] = {
        {"command session", alice, relay, false},
        {"port that is no relay port", media, notRelay.port(), false},
        {"media session to the relay", media, relay, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        media_->WSBinary(c.session, Frame(9, c.port, echo));
        if (!c.answered) {
            EXPECT_EQ(media_->WebSocketMedia().GetSocketCount(), 0u);
            EXPECT_FALSE(notRelay.HasPending());
            continue;
        }
        // The answer makes a round trip through the relay over loopback and arrives later than the
        // call returns, so the test waits for it.
        ASSERT_TRUE(
            media->WaitFor([](const auto& w) { return !w.empty(); }, std::chrono::seconds(5)));
        // The answer equals the frame that was sent except for byte 9, which is zero on the way in
        // and marks the kind of packet on the way out.
        std::string expected = Frame(9, relay, echo);
        expected[9] = 2;  // RTCP
        EXPECT_EQ(media->Written().at(0), expected);
    }
    // Each session has a bounded number of loopback sockets.
    for (uint32_t ssrc = 100; ssrc < 100 + Processor::WSMServer::kMaxSocketsPerSession + 5;
         ++ssrc) {
        media_->WSBinary(media, Frame(ssrc, relay, echo));
    }
    // SSRC 9 already had a socket and the loop asks for five more than the limit, yet the count
    // ends exactly at the limit.
    EXPECT_EQ(media_->WebSocketMedia().GetSocketCount(),
              Processor::WSMServer::kMaxSocketsPerSession);
    Logout(media);
    EXPECT_EQ(media_->WebSocketMedia().GetSocketCount(), 0u);
}

}  // namespace
