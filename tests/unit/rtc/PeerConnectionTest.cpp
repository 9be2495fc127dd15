/*
 * Drives a peer connection through its public calls on the loopback address, with a canned browser
 * offer and no remote end. A usable connection takes the remote offer first and then sets its
 * local description, which starts gathering. Callbacks report the description, candidates and
 * gathering state; the tests that gather successfully record these under a mutex and wait on a
 * condition variable for completion. Other tests cover refused input, a port range that is already
 * taken, and closing.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "TestSdp.h"
#include "rtc/PeerConnection.h"
#include "support/LogCapture.h"
#include "support/LoopbackUdp.h"

namespace {

using namespace std::chrono_literals;
using rtc::PeerConnection;

using UdpPort = mvtest::LoopbackUdp;

// The default range is all the ports from 1024 up. Tests that care about ports pass their own
// bounds, both inclusive.
rtc::Configuration Loopback(uint16_t begin = 1024, uint16_t end = 65535) {
    rtc::Configuration c;
    c.bindAddress = "127.0.0.1";
    c.portRangeBegin = begin;
    c.portRangeEnd = end;
    return c;
}

TEST(PeerConnectionTest, RefusesRemoteDescriptionsItCannotUse) {
    const std::string good = rtc_test::BrowserOffer();
    // Deletes from each match up to and including the end of its line, until none is left. The
    // text is searched anywhere, not just at line starts, so a prefix has to be distinctive.
    auto without = [&](const std::string& prefix) {
        std::string s = good;
        for (size_t p; (p = s.find(prefix)) != std::string::npos;)
            s.erase(p, s.find('\n', p) - p + 1);
        return s;
    };
    struct Case {
        const char* name;
        std::string sdp;
        rtc::Description::Type type;
    };
    // For "no media", dropping the m= lines would leave their attributes behind, so the text is
    // also cut where the audio section began in the full offer. The last row is a good description
    // with the wrong type, as no offer was made that it could answer.
    const Case cases[] = {
        {"no fingerprint", without("a=fingerprint"), rtc::Description::Type::Offer},
        {"no ICE password", without("a=ice-pwd"), rtc::Description::Type::Offer},
        {"no media", without("m=").substr(0, good.find("m=audio")), rtc::Description::Type::Offer},
        {"an answer", good, rtc::Description::Type::Answer},
    };
    // All rows share one connection, so a refusal that left something behind would show in the
    // next row or in the good offer at the end.
    PeerConnection pc(Loopback());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The description is parsed inside the check, so the refusal may come from the parser or
        // from the connection.
        EXPECT_THROW(pc.setRemoteDescription(rtc::Description(c.sdp, c.type)), std::exception);
        EXPECT_FALSE(pc.remoteDescription());
    }
    // Both calls need a remote description: a candidate has nothing to belong to, and there is no
    // offer to answer.
    EXPECT_THROW(pc.addRemoteCandidate(rtc::Candidate("candidate:1 1 udp 1 127.0.0.1 5 typ host")),
                 std::logic_error);
    EXPECT_THROW(pc.setLocalDescription(), std::logic_error);
    // Still usable after the refusals.
    pc.setRemoteDescription(rtc::Description(good, "offer"));
    EXPECT_TRUE(pc.remoteDescription());
    // A reversed port range and an unreadable bind address are refused by the constructor, before
    // there is a connection to use.
    EXPECT_THROW(PeerConnection(Loopback(2000, 1000)), std::invalid_argument);
    auto bad = Loopback();
    bad.bindAddress = "not-an-address";
    EXPECT_THROW(PeerConnection{bad}, std::invalid_argument);
}

TEST(PeerConnectionTest, AnswersThenGathersInsideThePortRange) {
    UdpPort probe;  // a free neighbourhood: the range starts just above a port the system gave
    const uint16_t begin = probe.port + 1, end = static_cast<uint16_t>(probe.port + 20);
    PeerConnection pc(Loopback(begin, end));
    // The track takes mid 1 and is added before the offer, so that the offer's section 1 finds a
    // local track while section 0 has none.
    rtc::Description::Video video("1", rtc::Description::Direction::RecvOnly);
    video.addH264Codec(102);
    auto track = pc.addTrack(video);

    // The mutex guards the three variables below, which the callbacks write while the test thread
    // waits.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> order;
    std::shared_ptr<rtc::Track> remoteTrack;
    bool complete = false;
    pc.onLocalDescription([&](rtc::Description d) {
        std::lock_guard l(m);
        order.push_back("description:" + d.typeString());
    });
    pc.onLocalCandidate([&](rtc::Candidate c) {
        std::lock_guard l(m);
        order.push_back("candidate:" + c.mid() + ":" + c.address().value_or(""));
    });
    pc.onGatheringStateChange([&](PeerConnection::GatheringState s) {
        std::lock_guard l(m);
        complete = s == PeerConnection::GatheringState::Complete;
        cv.notify_all();
    });
    pc.onTrack([&](std::shared_ptr<rtc::Track> t) {
        std::lock_guard l(m);
        remoteTrack = t;
    });

    pc.setRemoteDescription(rtc::Description(rtc_test::BrowserOffer(), "offer"));
    pc.setLocalDescription();
    {
        // Waiting releases the mutex so that the callbacks can get in. The checks below then run
        // with it held, and the block ends before the connection is called again.
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return complete; }));
        ASSERT_GE(order.size(), 2u);
        // The description has to come first, since the other side can't place a candidate before
        // it has the answer.
        EXPECT_EQ(order[0], "description:answer");
        EXPECT_EQ(order[1], "candidate:0:127.0.0.1");  // bundled on the first section
        // The audio section has no local track: it became a remote track, receive only.
        ASSERT_TRUE(remoteTrack);
        EXPECT_EQ(remoteTrack->mid(), "0");
        EXPECT_EQ(remoteTrack->direction(), rtc::Description::Direction::RecvOnly);
    }
    const auto ports = pc.localPorts();
    ASSERT_EQ(ports.size(), 1u);  // one UDP port per peer connection on one address
    EXPECT_GE(ports[0], begin);
    EXPECT_LE(ports[0], end);

    const std::string answer = *pc.localDescription();
    // Matching the two lines together ties the direction to section 1, the one with the local
    // video track.
    EXPECT_NE(answer.find("a=mid:1\r\na=recvonly"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=setup:active"), std::string::npos);
    // The answer is read after gathering completed, so it must already carry the end marker.
    EXPECT_NE(answer.find("a=end-of-candidates"), std::string::npos);
    // Nobody answers the connectivity checks, so the connection gets no further than this.
    EXPECT_EQ(pc.state(), PeerConnection::State::Connecting);
    pc.close();
    EXPECT_EQ(pc.state(), PeerConnection::State::Closed);
}

// The callbacks libnice makes on the loop thread are guarded: an application callback that
// throws costs one "Error" line, and the connection goes on to finish gathering.
TEST(PeerConnectionTest, ThrowingCallbackIsLoggedAndGatheringCompletes) {
    // The capture starts before the connection exists, so that no line it logs is missed.
    mvtest::LogCapture logs;
    PeerConnection pc(Loopback());
    rtc::Description::Video video("1", rtc::Description::Direction::RecvOnly);
    video.addH264Codec(102);
    auto track = pc.addTrack(video);
    std::mutex m;
    std::condition_variable cv;
    size_t candidates = 0;
    bool complete = false;
    pc.onLocalCandidate([&](rtc::Candidate) {
        {
            // Counted before the throw, so that the number of candidates can be compared with the
            // number of logged lines: two candidates must give two lines.
            std::lock_guard l(m);
            ++candidates;
        }
        throw std::runtime_error("signalling channel closed");
    });
    pc.onGatheringStateChange([&](PeerConnection::GatheringState s) {
        std::lock_guard l(m);
        complete = s == PeerConnection::GatheringState::Complete;
        cv.notify_all();
    });
    pc.setRemoteDescription(rtc::Description(rtc_test::BrowserOffer(), "offer"));
    pc.setLocalDescription();
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return complete; }));
    EXPECT_GE(candidates, 1u);
    const std::string errors = logs.Error();
    EXPECT_EQ(mvtest::LogCapture::CountLines(
                  errors, "PeerConnection local candidate failed: signalling channel closed\n"),
              candidates)
        << errors;
    // A callback that takes the mutex during close would block for as long as this thread held it.
    l.unlock();
    pc.close();
}

TEST(PeerConnectionTest, TakenOnePortRangeFailsGathering) {
    UdpPort taken;
    // The range is a single port that another socket already holds, so gathering has no other port
    // to fall back on.
    PeerConnection pc(Loopback(taken.port, taken.port));
    rtc::Description::Audio audio("0", rtc::Description::Direction::RecvOnly);
    audio.addOpusCodec(111);
    pc.addTrack(audio);
    pc.setRemoteDescription(rtc::Description(rtc_test::BrowserOffer(), "offer"));
    // A try block is used because the message is checked too. FAIL returns from the test, so the
    // handler below doesn't swallow it.
    try {
        pc.setLocalDescription();
        FAIL() << "gathering on a taken port succeeded";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to gather local ICE candidates"),
                  std::string::npos);
    }
}

TEST(PeerConnectionTest, CloseReportsClosedOnceAndDropsCallbacks) {
    PeerConnection pc(Loopback());
    std::vector<PeerConnection::State> states;
    pc.onStateChange([&](PeerConnection::State s) { states.push_back(s); });
    pc.close();
    // The second close must add no entry to the recorded states.
    pc.close();
    EXPECT_EQ(states, (std::vector<PeerConnection::State>{PeerConnection::State::Closed}));
    // The offer is a good one, so it is the closed state that makes the call throw.
    EXPECT_THROW(pc.setRemoteDescription(rtc::Description(rtc_test::BrowserOffer(), "offer")),
                 std::logic_error);
}

}  // namespace
