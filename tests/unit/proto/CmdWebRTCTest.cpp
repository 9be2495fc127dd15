/*
 * Checks the three WebRTC signalling records: offer, answer and ICE candidate. Texts are written
 * even when empty, while the numbers of an offer are written only when they are not 0. Parse
 * returns false in two ways: silently when the sdp or candidate text is missing or empty, and with
 * an error log line when the JSON or a member's type is wrong. In both cases the record may
 * already hold some of the members, so the tests compare it after failures too.
 */
#include "proto/CmdWebRTC.h"

#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"

namespace cmd_web_r_t_c_test {

using namespace MediaCmdTest;
namespace Offer = Proto::WEBRTC_OFFER;
namespace Answer = Proto::WEBRTC_ANSWER;
namespace Candidate = Proto::WEBRTC_ICE_CANDIDATE;

// Line ends, quotes, a slash and a backslash are the characters the JSON writer has to escape, so
// a round trip of this text exercises both the escaping and its reversal.
const char kSdp[] =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\n"
    "a=msid-semantic: WMS \"stream/1\"\r\na=fingerprint:sha-256 AB:CD\\EF\r\n";

TEST(CmdWebRTCTest, Writing) {
    struct Case {
        const char* name;
        std::string written;
        std::string expected;
    };
    // In the "device and port" case both ssrc arguments are 0 and their keys are absent, while 3
    // and 5060 appear. The line index of a candidate follows another rule: it is written in each
    // case, with -1 as its default, because 0 is a real index.
    const Case kCases[] = {
        {"default answer", Answer::Command().Serialize(),
         R"({"webrtc_answer":{"peer_id":"","conference_tag":"","scope":"audio","rtc_node_id":"","endpoint_id":"","sdp":""}})"},
        {"default offer", Offer::Command().Serialize(),
         R"({"webrtc_offer":{"peer_id":"","conference_tag":"","scope":"audio","rtc_node_id":"","endpoint_id":"","sdp":""}})"},
        {"default candidate", Candidate::Command().Serialize(),
         R"({"webrtc_ice_candidate":{"peer_id":"","conference_tag":"","scope":"audio","rtc_node_id":"","endpoint_id":"","candidate":{"candidate":"","sdpMid":"","sdpMLineIndex":-1}}})"},
        {"offer with device and port",
         Offer::Command("p1", "abc", "video-send", "x", 3, 0, 0, 5060).Serialize(),
         R"({"webrtc_offer":{"peer_id":"p1","conference_tag":"abc","scope":"video-send","rtc_node_id":"","endpoint_id":"","sdp":"x","device_id":3,"port":5060}})"},
        {"offer with every number", Offer::Command("p", "t", "s", "x", 1, 2, 3, 65535).Serialize(),
         R"({"webrtc_offer":{"peer_id":"p","conference_tag":"t","scope":"s","rtc_node_id":"","endpoint_id":"","sdp":"x","device_id":1,"author_ssrc":2,"receiver_ssrc":3,"port":65535}})"},
        {"routed answer", Answer::Command("p1", "abc", "audio-send", "r1", "v=0", "e1").Serialize(),
         R"({"webrtc_answer":{"peer_id":"p1","conference_tag":"abc","scope":"audio-send","rtc_node_id":"r1","endpoint_id":"e1","sdp":"v=0"}})"},
        {"routed candidate",
         Candidate::Command("p1", "abc", "audio", "r1", "c1", "0", 0, "e1").Serialize(),
         R"({"webrtc_ice_candidate":{"peer_id":"p1","conference_tag":"abc","scope":"audio","rtc_node_id":"r1","endpoint_id":"e1","candidate":{"candidate":"c1","sdpMid":"0","sdpMLineIndex":0}}})"},
        {"sdp escaped", Answer::Command("p", "t", "audio", "a/b\n\"c\"").Serialize(),
         R"({"webrtc_answer":{"peer_id":"p","conference_tag":"t","scope":"audio","rtc_node_id":"","endpoint_id":"","sdp":"a\/b\n\"c\""}})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.expected);
    }
}

// The ids and the port differ from one another, so two members swapped on the way out or back
// would make the records unequal.
TEST(CmdWebRTCTest, SdpSurvivesARoundTrip) {
    const Offer::Command offer("peer/1", "team \"a\"", "video-subscribe", kSdp, 1000, 1001, 1005,
                               5061);
    Offer::Command offerBack;
    ASSERT_TRUE(offerBack.Parse(offer.Serialize()));
    EXPECT_EQ(offerBack, offer);

    const Answer::Command answer("p", "t", "audio-send", "node", kSdp, "end/point");
    Answer::Command answerBack;
    ASSERT_TRUE(answerBack.Parse(answer.Serialize()));
    EXPECT_EQ(answerBack, answer);

    // The last constructor argument is the endpoint id, so the awkward text travels in endpoint_id
    // here.
    const Candidate::Command candidate("p", "t", "audio", "n",
                                       "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host",
                                       "audio/0", 3, Awkward());
    Candidate::Command candidateBack;
    ASSERT_TRUE(candidateBack.Parse(candidate.Serialize()));
    EXPECT_EQ(candidateBack, candidate);
}

TEST(CmdWebRTCTest, ReadingAnOffer) {
    struct Case {
        const char* frame;
        bool ok;
        std::string log;  // start of the logged line, empty for none
        Offer::Command expected;
    };
    // A scope that is absent, null or empty reads as "audio", so the first three frames share this
    // expected record.
    const Offer::Command sdpOnly("", "", "audio", "x");
    // Numbers are cut to the width of their field: port 70000 becomes 70000 - 65536 = 4464,
    // device_id -1 becomes 4294967295, 2.9 becomes 2 and true becomes 1. A null number reads as 0
    // without an error. With the string port, sdp has already been stored when the read fails,
    // which is why that case expects sdpOnly and not an empty record.
    const Case kCases[] = {
        {R"({"webrtc_offer":{"sdp":"x"}})", true, "", sdpOnly},
        {R"({"webrtc_offer":{"sdp":"x","scope":null,"peer_id":null}})", true, "", sdpOnly},
        {R"({"webrtc_offer":{"sdp":"x","scope":""}})", true, "", sdpOnly},
        {R"({"webrtc_offer":{"sdp":"x","port":70000,"device_id":-1,"author_ssrc":2.9,"receiver_ssrc":true}})",
         true, "", Offer::Command("", "", "audio", "x", 4294967295u, 2, 1, 4464)},
        // Exact low bits, no undefined conversion: 1e300 is a multiple of 2^16.
        {R"({"webrtc_offer":{"sdp":"x","device_id":null,"port":1e300}})", true, "",
         Offer::Command("", "", "audio", "x", 0, 0, 0, 0)},
        {R"({"webrtc_offer":{"peer_id":"p"}})", false, "", Offer::Command("p", "", "audio", "")},
        {R"({"webrtc_offer":{"sdp":""}})", false, "", Offer::Command()},
        {R"({"webrtc_offer":{"sdp":"x","port":"5060"}})", false,
         "critical proto::webrtc_offer :: error parse command ([json.exception.type_error.302] "
         "type must be number, but is string)",
         sdpOnly},
        {R"({"webrtc_offer":{"sdp":5}})", false,
         "critical proto::webrtc_offer :: error parse command ([json.exception.type_error.302] "
         "type must be string, but is number)",
         Offer::Command()},
        {R"({"webrtc_offer":[]})", false,
         "critical proto::webrtc_offer :: error parse command ([json.exception.type_error.302] "
         "type must be object, but is array)",
         Offer::Command()},
        {R"({"WEBRTC_OFFER":{"sdp":"x"}})", false,
         "critical proto::webrtc_offer :: error parse command (map::at)", Offer::Command()},
        {"", false, "critical proto::webrtc_offer :: error parse json (byte: ", Offer::Command()},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        // The capture has to exist before Parse runs, or the line that Parse logs would be missed.
        // Each case gets its own, so lines do not carry over.
        mvtest::LogCapture log(ProtoTest::kErrorLog);
        Offer::Command record;
        EXPECT_EQ(record.Parse(c.frame), c.ok);
        EXPECT_EQ(record, c.expected);
        const std::string line = log.Take();
        // An empty prefix matches any line, so cases that expect silence need their own
        // comparison.
        if (c.log.empty()) {
            EXPECT_EQ(line, "");
        } else {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test. The rest of the line, such as the byte position of a JSON error, is
            // left open.
            EXPECT_EQ(line.rfind(c.log, 0), 0u) << line;
        }
    }
}

// A record can be parsed into again: texts the new frame lacks do not keep their old values. Scope
// goes back to "audio", not to an empty text.
TEST(CmdWebRTCTest, ParsingReplacesEveryText) {
    Answer::Command record("old", "old", "video-send", "old", "old", "old");
    ASSERT_TRUE(record.Parse(R"({"webrtc_answer":{"sdp":"new"}})"));
    EXPECT_EQ(record, Answer::Command("", "", "audio", "new"));
}

TEST(CmdWebRTCTest, ReadingACandidate) {
    struct Case {
        const char* frame;
        bool ok;
        bool logged;
        Candidate::Command expected;
    };
    // Two layouts are read: candidate as an object that holds its own sdpMid and sdpMLineIndex, or
    // as a text with those two beside it. In the object form the outer sdpMid "flat" is ignored.
    // An index of 4294967295 wraps to -1 in the signed 32-bit field. A null candidate fails
    // silently, a number fails with a log line, and a bad index fails after the candidate text "c"
    // has been stored.
    const Case kCases[] = {
        {R"({"webrtc_ice_candidate":{"peer_id":"p","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":1},"sdpMid":"flat"}})",
         true, false, Candidate::Command("p", "", "audio", "c", "0", 1)},
        {R"({"webrtc_ice_candidate":{"peer_id":"p","candidate":"c","sdpMid":"1","sdpMLineIndex":2}})",
         true, false, Candidate::Command("p", "", "audio", "c", "1", 2)},
        {R"({"webrtc_ice_candidate":{"candidate":{"candidate":"c"}}})", true, false,
         Candidate::Command("", "", "audio", "c", "", -1)},
        {R"({"webrtc_ice_candidate":{"candidate":"c","sdpMLineIndex":4294967295}})", true, false,
         Candidate::Command("", "", "audio", "c", "", -1)},
        {R"({"webrtc_ice_candidate":{"candidate":null}})", false, false, Candidate::Command()},
        {R"({"webrtc_ice_candidate":{"candidate":{"candidate":""}}})", false, false,
         Candidate::Command()},
        {R"({"webrtc_ice_candidate":{"candidate":5}})", false, true, Candidate::Command()},
        {R"({"webrtc_ice_candidate":{"candidate":{"candidate":"c","sdpMLineIndex":[]}}})", false,
         true, Candidate::Command("", "", "audio", "c", "", -1)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        mvtest::LogCapture log(ProtoTest::kErrorLog);
        Candidate::Command record;
        EXPECT_EQ(record.Parse(c.frame), c.ok);
        EXPECT_EQ(record, c.expected);
        // Only the presence of a log line is compared here; its wording is checked for offers.
        EXPECT_EQ(log.Take().empty(), !c.logged);
    }
}

}  // namespace
