/*
 * Checks how rtc::Description turns SDP text into fields and fields back into text. Three tests
 * start from the shared BrowserOffer() text: one reads it as it is, the others alter it or add
 * lines to see what is tolerated, skipped or refused. The last goes the other way, building an
 * answer through setters, looking for exact lines in its text and parsing that text again. Each
 * test makes its own descriptions, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "TestSdp.h"
#include "rtc/Description.h"

namespace {

using rtc::Description;

// Most callers end `part` with \r\n, which also proves that nothing follows on that line: "SAVPF
// 102\r\n" fails if a second payload type is listed.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(DescriptionTest, ReadsABrowserOffer) {
    Description d(rtc_test::BrowserOffer(), "offer");
    EXPECT_EQ(d.type(), Description::Type::Offer);
    EXPECT_EQ(d.iceUfrag(), "AbCd");
    EXPECT_EQ(d.icePwd(), "0123456789abcdefghijklmn");
    ASSERT_TRUE(d.fingerprint());
    // The offer spells the digest in lower case (4f). The 13 characters are the algorithm, a space
    // and the first two bytes.
    EXPECT_EQ(d.fingerprint()->substr(0, 13), "sha-256 4F:A1");  // normalised case
    EXPECT_EQ(d.role(), Description::Role::ActPass);
    // Stops here on a wrong count, since media(0) and media(1) are dereferenced below.
    ASSERT_EQ(d.mediaCount(), 2);

    const auto* audio = d.media(0);
    EXPECT_EQ(audio->type(), "audio");
    EXPECT_EQ(audio->mid(), "0");
    EXPECT_EQ(audio->direction(), Description::Direction::SendOnly);
    EXPECT_EQ(audio->payloadTypes(), (std::vector<int>{111, 0}));
    ASSERT_NE(audio->rtpMap(111), nullptr);
    EXPECT_EQ(audio->rtpMap(111)->format, "opus");
    EXPECT_EQ(audio->rtpMap(111)->clockRate, 48000);
    // The part after the clock rate in opus/48000/2, the channel count, kept as text.
    EXPECT_EQ(audio->rtpMap(111)->encParams, "2");
    EXPECT_EQ(audio->rtpMap(111)->fmtps, (std::vector<std::string>{"minptime=10;useinbandfec=1"}));
    EXPECT_EQ(audio->getSSRCs(), (std::vector<uint32_t>{1001}));
    EXPECT_EQ(audio->getCNameForSsrc(1001), "browser");

    const auto* video = d.media(1);
    EXPECT_EQ(video->mid(), "1");
    EXPECT_EQ(video->direction(), Description::Direction::SendRecv);
    ASSERT_NE(video->rtpMap(102), nullptr);
    EXPECT_EQ(video->rtpMap(102)->format, "H264");
    // Each a=rtcp-fb value is its own entry, so plain "nack" and "nack pli" stand side by side.
    EXPECT_EQ(video->rtpMap(102)->rtcpFbs, (std::vector<std::string>{"nack", "nack pli"}));
    EXPECT_EQ(video->getSSRCs(), (std::vector<uint32_t>{2002, 2003}));

    ASSERT_EQ(d.candidates().size(), 1u);
    EXPECT_EQ(d.candidates()[0].mid(), "0");
    EXPECT_EQ(d.candidates()[0].port(), 50000);
}

TEST(DescriptionTest, LineEndingsAndOddLines) {
    std::string lf = rtc_test::BrowserOffer();
    // Erases just the \r of each pair, leaving bare \n line ends. The comparison is between the
    // printed forms, so both inputs must parse to the same content.
    for (size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.erase(p, 1);
    EXPECT_EQ(std::string(Description(lf, "offer")),
              std::string(Description(rtc_test::BrowserOffer(), "offer")));

    struct Case {
        const char* name;
        std::string extra;  // appended to the video section
        int pt;             // payload type expected to be present or absent
        bool present;
    };
    const Case cases[] = {
        {"rtpmap for a type not in the m= line", "a=rtpmap:97 rtx/90000\r\n", 97, false},
        {"payload type above 127", "a=rtpmap:128 H264/90000\r\n", 128, false},
        {"fmtp without value", "a=fmtp:102\r\n", 102, true},
    };
    // The extra line lands in the video section because that is the last one in the offer. An
    // rtpmap alone must not add a payload type, and 128 does not fit the seven bits RTP has for
    // it. In the third case the fmtp count is what matters: the empty line must neither add to nor
    // replace the one 102 already has.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Description d(rtc_test::BrowserOffer() + c.extra, "offer");
        EXPECT_EQ(d.media(1)->hasPayloadType(c.pt), c.present);
        EXPECT_EQ(d.media(1)->rtpMap(102)->fmtps.size(), 1u);
    }
}

TEST(DescriptionTest, RefusesTextItCannotUse) {
    struct Case {
        const char* name;
        std::string sdp;
    };
    // Broken framing or m= lines make the whole text unusable, unlike the odd attribute lines
    // further down. 70000 is above the largest port, 65535; the control character is a \r with no
    // \n after it; a repeated mid would leave it unclear which section is meant.
    const Case cases[] = {
        {"not SDP", "hello world"},
        {"m= line without protocol", "v=0\r\nm=video 9\r\n"},
        {"m= line with a bad port", "v=0\r\nm=video 9x UDP/TLS/RTP/SAVPF 96\r\n"},
        {"port out of range", "v=0\r\nm=video 70000 UDP/TLS/RTP/SAVPF 96\r\n"},
        {"too large", "v=0\r\n" + std::string(300 * 1024, 'a')},
        {"control character", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF\r 96\r\n"},
        {"two sections with one mid",
         "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
         "a=mid:0\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(Description(c.sdp, "offer"), std::invalid_argument);
    }
    // Lines it does not understand are skipped, not fatal: a bad fingerprint is no fingerprint,
    // a bad candidate is left out.
    std::string sdp = rtc_test::BrowserOffer();
    // Both strings are 24 characters, so only the first digest byte changes, to something that is
    // not hex. If the offer no longer had this text, replace would throw and fail the test.
    sdp.replace(sdp.find("a=fingerprint:sha-256 4f"), 24, "a=fingerprint:sha-256 zz");
    // The x stands where the priority number belongs. The count below stays at the one candidate
    // the offer already had.
    sdp += "a=candidate:1 1 udp x 127.0.0.1 1 typ host\r\n";
    Description d(sdp, "offer");
    EXPECT_FALSE(d.fingerprint());
    EXPECT_EQ(d.candidates().size(), 1u);
}

TEST(DescriptionTest, AnswerCarriesExactlyTheCodecsAndSsrcsSetOnIt) {
    // Pins both default profiles letter for letter, as they go into the SDP: the Opus one is
    // expected again in the fmtp line below, since addOpusCodec gets no profile there.
    EXPECT_STREQ(rtc::DEFAULT_OPUS_AUDIO_PROFILE,
                 "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1");
    EXPECT_STREQ(rtc::DEFAULT_H264_VIDEO_PROFILE,
                 "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");

    Description answer("", Description::Type::Answer, Description::Role::Active);
    answer.setIceAttribute("ufrag", "password-password-pass");
    std::string fingerprint = "sha-256 AA";
    // A SHA-256 digest has 32 bytes: one from the line above and 31 from this loop. The two-byte
    // one below is refused.
    for (int i = 1; i < 32; ++i) fingerprint += ":AA";
    answer.setFingerprint(fingerprint);
    EXPECT_THROW(answer.setFingerprint("sha-256 AA:BB"), std::invalid_argument);
    Description::Video video("0", Description::Direction::SendOnly);
    // Written with a capital E, unlike the default profile, so the fmtp check shows that the given
    // text is printed unchanged.
    video.addH264Codec(102, std::string("profile-level-id=42E01F;packetization-mode=1"));
    video.setBitrate(3000);
    video.addSSRC(1234, "video-send");
    answer.addMedia(video);
    Description::Audio audio("1", Description::Direction::RecvOnly);
    audio.addOpusCodec(109);
    answer.addMedia(audio);

    const std::string sdp = answer;
    EXPECT_TRUE(Contains(sdp, "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"));
    EXPECT_TRUE(Contains(sdp, "b=AS:3000\r\n"));
    EXPECT_TRUE(Contains(sdp, "a=rtpmap:102 H264/90000\r\n"));
    EXPECT_TRUE(Contains(sdp, "a=fmtp:102 profile-level-id=42E01F;packetization-mode=1\r\n"));
    EXPECT_TRUE(Contains(sdp, "a=ssrc:1234 cname:video-send\r\n"));
    EXPECT_TRUE(Contains(sdp, "a=sendonly\r\n"));
    EXPECT_TRUE(Contains(sdp, "m=audio 9 UDP/TLS/RTP/SAVPF 109\r\n"));
    EXPECT_TRUE(Contains(sdp, "a=rtpmap:109 opus/48000/2\r\n"));
    EXPECT_TRUE(Contains(sdp, std::string("a=fmtp:109 ") + rtc::DEFAULT_OPUS_AUDIO_PROFILE));
    EXPECT_TRUE(Contains(sdp, "a=setup:active\r\n"));
    EXPECT_TRUE(Contains(sdp, "a=group:BUNDLE 0 1\r\n"));
    // The cname line must not be followed by another a=ssrc line for 1234, such as an msid.
    EXPECT_FALSE(Contains(sdp, "a=ssrc:1234 cname:video-send\r\na=ssrc:1234"));

    // What it prints, it reads back the same.
    Description again(sdp, "answer");
    // Compares text with text, so a field lost or reordered in parsing shows up as a difference.
    EXPECT_EQ(std::string(again), sdp);
    EXPECT_EQ(again.media(0)->getSSRCs(), (std::vector<uint32_t>{1234}));
}

}  // namespace
