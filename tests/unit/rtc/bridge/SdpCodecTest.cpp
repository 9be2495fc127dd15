// The bridge's reading of browser offers: codec lines, fmtp parameters, H.264 scoring and the
// choice of a variant shared by a publisher and its subscribers. The H.264 profile relations are
// also checked against an independent implementation (the npm package h264-profile-level-id).
#include "rtc/bridge/SdpCodec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/Run.h"
#include "tests/support/TempDir.h"

namespace {

using RTC::SdpCodecCandidate;
using RTC::SdpCodecList;

// Builds the expected form of a parsed codec line: the name is lower case, as the parser returns
// it, and the fmtp text is kept as written.
SdpCodecCandidate H264(uint8_t pt, std::string fmtp) { return {pt, "h264", std::move(fmtp)}; }

// Offer excerpts as the browsers write them (video section only).
const char* kChromeOffer =
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:104 H264/90000\r\n"
    "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
    "a=rtpmap:106 H264/90000\r\n"
    "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:108 H264/90000\r\n"
    "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:127 H264/90000\r\n"
    "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
    "a=rtpmap:125 H264/90000\r\n"
    "a=fmtp:125 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f\r\n";
// The High profile variant comes first here and has the lower payload type, so a choice by
// position would give 96 where the score gives 98.
const char* kSafariOffer =
    "m=video 9 UDP/TLS/RTP/SAVPF 96 98 100\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f\r\n"
    "a=rtpmap:98 H264/90000\r\n"
    "a=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:100 VP8/90000\r\n";
// The fmtp lines stand before their rtpmap lines, so a parser has to join the two by payload type
// and not by order. Payload type 97 names no packetization mode, which counts as mode 0.
const char* kFirefoxOffer =
    "m=video 9 UDP/TLS/RTP/SAVPF 120 124 121 125 126 127 97 98\r\n"
    "a=fmtp:126 profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1\r\n"
    "a=fmtp:97 profile-level-id=42e01f;level-asymmetry-allowed=1\r\n"
    "a=rtpmap:120 VP8/90000\r\n"
    "a=rtpmap:126 H264/90000\r\n"
    "a=rtpmap:97 H264/90000\r\n";

TEST(SdpCodecTest, ParsesCodecLinesTable) {
    struct Row {
        const char* name;
        std::string sdp;
        SdpCodecList expected;
    };
    // The result has one entry per payload type, in ascending order, and needs an rtpmap line; an
    // fmtp line alone adds nothing. A later rtpmap replaces the name, and an empty name removes
    // the entry. The payload type must be plain digits up to 127: a sign, a leading space or a
    // huge number voids the line, while 096 is read as 96.
    const std::vector<Row> rows = {
        {"h264 with fmtp",
         "a=rtpmap:96 H264/90000\na=fmtp:96 profile-level-id=42E01F;packetization-mode=1\n",
         {H264(96, "profile-level-id=42E01F;packetization-mode=1")}},
        {"crlf line ends", "a=rtpmap:96 H264/90000\r\na=fmtp:96 x=1\r\n", {H264(96, "x=1")}},
        {"indented line ignored", " a=rtpmap:96 H264/90000\n", {}},
        {"pt over 127", "a=rtpmap:128 H264/90000\n", {}},
        {"signed pt", "a=rtpmap:+96 H264/90000\n", {}},
        {"no space after pt", "a=rtpmap:96\n", {}},
        {"empty pt", "a=rtpmap: 96 H264/90000\n", {}},
        {"leading zero pt", "a=rtpmap:096 H264/90000\n", {H264(96, "")}},
        {"huge pt", "a=rtpmap:99999999999999999999 H264/90000\n", {}},
        {"two spaces", "a=rtpmap:96  H264/90000\n", {H264(96, "")}},
        {"name without slash", "a=rtpmap:97 rtx\n", {{97, "rtx", ""}}},
        {"fmtp without rtpmap", "a=fmtp:97 apt=96\n", {}},
        {"fmtp before rtpmap", "a=fmtp:96 a=1\na=rtpmap:96 H264/90000\n", {H264(96, "a=1")}},
        {"ascending order", "a=rtpmap:111 opus/48000/2\na=rtpmap:96 VP8/90000\n",
         {{96, "vp8", ""}, {111, "opus", ""}}},
        {"later rtpmap overrides", "a=rtpmap:96 VP8/90000\na=rtpmap:96 H264/90000\n",
         {H264(96, "")}},
        {"later empty name drops", "a=rtpmap:96 VP8/90000\na=rtpmap:96 /90000\n", {}},
        {"uppercase prefix ignored", "A=RTPMAP:96 H264/90000\n", {}},
        {"no final newline", "a=rtpmap:96 H264/90000", {H264(96, "")}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RTC::parse_sdp_codec_candidates(row.sdp), row.expected) << row.name;
    }
}

TEST(SdpCodecTest, FmtpParameterTable) {
    struct Row {
        const char* fmtp;
        const char* name;
        std::optional<std::string> expected;
    };
    // Names match without regard to case, and blanks around name and value are trimmed. The first
    // of two equal names wins, and the value starts after the first equals sign, so k=a=b yields
    // a=b. A key with an empty value gives an empty string, whereas an item without an equals sign
    // is no parameter and gives nullopt.
    const std::vector<Row> rows = {
        {" Profile-Level-Id = 42e01f ; packetization-mode=1", "profile-level-id", "42e01f"},
        {"a=1;a=2", "a", "1"},
        {"x=1;", "y", std::nullopt},
        {"key=", "key", ""},
        {"0-15;key=v", "key", "v"},
        {"0-15", "0-15", std::nullopt},
        {"k=a=b", "K", "a=b"},
        {"", "k", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RTC::get_fmtp_parameter(row.fmtp, row.name), row.expected) << row.fmtp;
    }
}

TEST(SdpCodecTest, WordsAndTrim) {
    EXPECT_EQ(RTC::split_words("  a  b\tc  "), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(RTC::split_words(" \t ").empty());
    // Vertical tab and form feed are trimmed too, but the blank between the words stays.
    EXPECT_EQ(RTC::trim_ascii("\r\n\t x y \v\f"), "x y");
}

// One fmtp text with the values expected from the H.264 helpers. The oracle test walks the same
// rows, so a new row is also checked against the npm package when that is available.
struct ScoreRow {
    const char* fmtp;
    const char* profile;
    // An absent mode reads as 0, while a mode that is present but not valid reads as -1.
    int mode;
    bool asymmetry;
    int score;
    const char* fingerprint;
};
// The score is a profile tier plus 100 for mode 1. The tiers are 75 for 42e01f, 50 for 42001f and
// 0 for the others, so 42001f in mode 1 gets 50 + 100 = 150. An invalid mode makes the whole score
// -1 whatever the profile. Mode text must match exactly, so 01 and an empty value are invalid, and
// asymmetry counts only when written as 1; it does not change the score.
const std::vector<ScoreRow> kScoreRows = {
    {"profile-level-id=42E01F;packetization-mode=1", "42e01f", 1, false, 175, "42e01f:1"},
    {"level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", "42e01f", 0, true,
     75, "42e01f:0"},
    {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", "42001f", 1, true,
     150, "42001f:1"},
    {"packetization-mode=0;profile-level-id=42001f", "42001f", 0, false, 50, "42001f:0"},
    {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f", "640c1f", 1, true,
     100, "640c1f:1"},
    {"packetization-mode=1;profile-level-id=4d001f", "4d001f", 1, false, 100, "4d001f:1"},
    {"profile-level-id=4d001f", "4d001f", 0, false, 0, "4d001f:0"},
    {"", "", 0, false, 0, ":0"},
    {"profile-level-id=42e01f;packetization-mode=2", "42e01f", -1, false, -1, "42e01f:-1"},
    {"profile-level-id=42e01f;packetization-mode=01", "42e01f", -1, false, -1, "42e01f:-1"},
    {"profile-level-id=42e01f;packetization-mode=", "42e01f", -1, false, -1, "42e01f:-1"},
    {"level-asymmetry-allowed=true;packetization-mode=1", "", 1, false, 100, ":1"},
};

TEST(SdpCodecTest, H264ScoringTable) {
    for (const auto& row : kScoreRows) {
        const auto c = H264(96, row.fmtp);
        EXPECT_EQ(RTC::h264_profile_level_id(c), row.profile) << row.fmtp;
        EXPECT_EQ(RTC::h264_packetization_mode(c), row.mode) << row.fmtp;
        EXPECT_EQ(RTC::h264_level_asymmetry_allowed(c), row.asymmetry) << row.fmtp;
        EXPECT_EQ(RTC::h264_candidate_score(c), row.score) << row.fmtp;
        EXPECT_EQ(RTC::h264_candidate_fingerprint(c), row.fingerprint) << row.fmtp;
    }
}

TEST(SdpCodecTest, BrowserOffersSelectTable) {
    struct Row {
        const char* browser;
        const char* sdp;
        size_t h264;
        int selected;
    };
    // Chrome's 106 scores 175 against 150 for 102, although 102 has the lower payload type.
    // Safari's 98 beats 96 by 175 to 100, and Firefox's 126 beats 97 by 175 to 75.
    const std::vector<Row> rows = {
        {"chrome", kChromeOffer, 6, 106},
        {"safari", kSafariOffer, 2, 98},
        {"firefox", kFirefoxOffer, 2, 126},
    };
    for (const auto& row : rows) {
        const auto list = RTC::get_h264_candidates(row.sdp);
        EXPECT_EQ(list.size(), row.h264) << row.browser;
        const auto chosen = RTC::select_h264_candidate(list);
        ASSERT_TRUE(chosen) << row.browser;
        EXPECT_EQ(chosen->payload_type, row.selected) << row.browser;
    }
    // Ties go to the lower payload type; all-invalid lists select nothing.
    EXPECT_EQ(RTC::select_h264_candidate({H264(100, "packetization-mode=1"),
                                          H264(101, "packetization-mode=1")})
                  ->payload_type,
              100);
    // Mode 5 scores -1, and a negative score rules a candidate out even when it is the sole one.
    EXPECT_FALSE(RTC::select_h264_candidate({H264(100, "packetization-mode=5")}));
    EXPECT_FALSE(RTC::select_h264_candidate({}));
}

struct CompatRow {
    const char* name;
    const char* publisher;
    const char* subscriber;
    bool compatible;
};
// The relation has a direction: a mode 0 stream suits a mode 1 receiver, but not the reverse. The
// last two hex digits are the level, 1f for 3.1 and 34 for 5.2; differing levels pass only when
// both sides allow asymmetry. Profile ids are compared without regard to case, and a subscriber
// that states no profile accepts the publisher's.
const std::vector<CompatRow> kCompatRows = {
    {"mode 0 to mode 1", "profile-level-id=42e01f;packetization-mode=0",
     "profile-level-id=42e01f;packetization-mode=1", true},
    {"mode 1 to mode 0", "profile-level-id=42e01f;packetization-mode=1",
     "profile-level-id=42e01f;packetization-mode=0", false},
    {"asymmetric level both sides",
     "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1",
     "profile-level-id=42e034;packetization-mode=1;level-asymmetry-allowed=1", true},
    {"asymmetric level one side",
     "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1",
     "profile-level-id=42e034;packetization-mode=1", false},
    {"baseline vs main", "profile-level-id=42e01f;packetization-mode=1",
     "profile-level-id=4d001f;packetization-mode=1", false},
    {"chrome vs safari high",
     "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1",
     "profile-level-id=640c1f;packetization-mode=1;level-asymmetry-allowed=1", false},
    {"safari high to safari high",
     "profile-level-id=640c1f;packetization-mode=1;level-asymmetry-allowed=1",
     "profile-level-id=640C1F;packetization-mode=1;level-asymmetry-allowed=1", true},
    {"firefox level asymmetry",
     "profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1",
     "profile-level-id=42e02a;level-asymmetry-allowed=1;packetization-mode=1", true},
    {"subscriber without profile", "profile-level-id=4d001f;packetization-mode=1",
     "packetization-mode=1", true},
    {"invalid publisher mode", "profile-level-id=42e01f;packetization-mode=3",
     "profile-level-id=42e01f;packetization-mode=1", false},
};

TEST(SdpCodecTest, SubscriberCompatibilityTable) {
    // Each row offers a single subscriber candidate, so an empty result means that this pair was
    // refused and not that another entry was preferred.
    for (const auto& row : kCompatRows) {
        const auto result = RTC::select_compatible_h264_subscriber_candidate(
            H264(96, row.publisher), {H264(102, row.subscriber)});
        EXPECT_EQ(result.has_value(), row.compatible) << row.name;
    }
    // Among compatible entries the best score wins (mode 1 over mode 0).
    const auto best = RTC::select_compatible_h264_subscriber_candidate(
        H264(96, "profile-level-id=42e01f;packetization-mode=0"),
        RTC::get_h264_candidates(kChromeOffer));
    // The mode 0 publisher fits both 106 and 108, which differ in mode alone; 106 wins with 175
    // against 75.
    ASSERT_TRUE(best);
    EXPECT_EQ(best->payload_type, 106);
}

// The envelope is the one publisher variant that every subscriber list can take. The current
// variant is kept while it still fits, whatever its score, and otherwise the best scoring variant
// that fits is chosen.
TEST(SdpCodecTest, PublisherEnvelopeTable) {
    const SdpCodecList safari = RTC::get_h264_candidates(kSafariOffer);
    const SdpCodecList chrome = RTC::get_h264_candidates(kChromeOffer);
    const SdpCodecList onlyHigh = {
        H264(96, "profile-level-id=640c1f;packetization-mode=1;level-asymmetry-allowed=1")};
    const SdpCodecList baselineOnly = {
        H264(106, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f")};
    const SdpCodecList mode0 = {H264(97, "profile-level-id=42e01f;packetization-mode=0")};
    struct Row {
        const char* name;
        SdpCodecList publisher;
        std::optional<SdpCodecCandidate> current;
        std::vector<SdpCodecList> subscribers;
        std::optional<int> expected;
    };
    // The indexes follow ascending payload type and not the order of the offer: chrome[1] is 104
    // and chrome[2] is 106, while safari[0] is 96. In the row that fits nobody, onlyHigh needs
    // Safari's 96 and mode0 can take neither 96, which is High, nor 98, which is mode 1. With no
    // subscribers any current variant stands.
    const std::vector<Row> rows = {
        {"current kept though lower score", chrome, chrome[1], {chrome}, 104},
        {"current accepted by a high-profile subscriber", safari, safari[0], {chrome}, 96},
        {"current not accepted, best accepted", safari, safari[0], {baselineOnly}, 98},
        {"no subscribers, current", safari, safari[0], {}, 96},
        {"no subscribers, no current, best", chrome, std::nullopt, {}, 106},
        {"nothing fits all", safari, std::nullopt, {onlyHigh, mode0}, std::nullopt},
        {"mode 0 subscriber needs mode 0", chrome, chrome[2], {mode0}, 108},
        {"empty publisher", {}, std::nullopt, {chrome}, std::nullopt},
    };
    for (const auto& row : rows) {
        const auto env = RTC::select_h264_publisher_envelope(row.publisher, row.current,
                                                             row.subscribers);
        // Stopping here on a mismatch keeps the next line from dereferencing an empty expected
        // value.
        ASSERT_EQ(env.has_value(), row.expected.has_value()) << row.name;
        if (env) EXPECT_EQ(env->payload_type, *row.expected) << row.name;
    }
}

TEST(SdpCodecTest, AnswerCodecs) {
    rtc::Description::Video video("0", rtc::Description::Direction::RecvOnly);
    uint8_t pt = 0;
    // Without a candidate the function returns false but still adds H.264, on payload type 96 with
    // the library's default profile, and reports that number through pt.
    EXPECT_FALSE(RTC::add_video_codec(video, std::nullopt, pt));
    EXPECT_EQ(pt, 96);
    ASSERT_TRUE(video.rtpMap(96));
    EXPECT_EQ(video.rtpMap(96)->fmtps.at(0), rtc::DEFAULT_H264_VIDEO_PROFILE);

    rtc::Description::Video v2("0", rtc::Description::Direction::RecvOnly);
    // A candidate keeps its own payload type, and its fmtp goes into the answer unchanged,
    // including the capital letter.
    EXPECT_TRUE(RTC::add_video_codec(v2, H264(102, "packetization-mode=1;x=Y"), pt));
    EXPECT_EQ(pt, 102);
    EXPECT_EQ(v2.rtpMap(102)->fmtps.at(0), "packetization-mode=1;x=Y");

    struct Row {
        const char* sdp;
        bool matched;
        int pt;
        std::string fmtp;
    };
    // The returned flag tells whether the offer had Opus, matched without regard to case, so red
    // on 63 is passed over for 111. An offered fmtp is not always echoed: the first row's is kept,
    // the second row's gives way to the default. Without Opus the codec is still added, on 111.
    const std::vector<Row> rows = {
        {"a=rtpmap:109 opus/48000/2\na=fmtp:109 maxaveragebitrate=196000;stereo=1\n", true, 109,
         "maxaveragebitrate=196000;stereo=1"},
        {"a=rtpmap:109 opus/48000/2\na=fmtp:109 maxaveragebitrate=96000\n", true, 109,
         rtc::DEFAULT_OPUS_AUDIO_PROFILE},
        {"a=rtpmap:63 red/48000/2\na=rtpmap:111 OPUS/48000/2\n", true, 111,
         rtc::DEFAULT_OPUS_AUDIO_PROFILE},
        {"a=rtpmap:0 PCMU/8000\n", false, 111, rtc::DEFAULT_OPUS_AUDIO_PROFILE},
    };
    for (const auto& row : rows) {
        rtc::Description::Audio audio("0", rtc::Description::Direction::RecvOnly);
        EXPECT_EQ(RTC::add_audio_codec_from_offer(audio, row.sdp, pt), row.matched) << row.sdp;
        EXPECT_EQ(pt, row.pt) << row.sdp;
        // A missing map entry must end the test here, as the next line reads through the pointer.
        ASSERT_TRUE(audio.rtpMap(row.pt)) << row.sdp;
        EXPECT_EQ(audio.rtpMap(row.pt)->fmtps.at(0), row.fmtp) << row.sdp;
    }
}

// fmtp text -> the parameter object the npm package reads.
nlohmann::json Params(const std::string& fmtp) {
    // Parameters missing from the fmtp are left out of the object rather than set to null.
    nlohmann::json p = nlohmann::json::object();
    for (const char* key : {"profile-level-id", "packetization-mode", "level-asymmetry-allowed"}) {
        if (auto v = RTC::get_fmtp_parameter(fmtp, key)) {
            // The profile stays a string and the other two become integers. std::stoi throws on
            // text without a number, so this suits the compatibility rows, whose values are plain
            // digits, but not score rows with an empty mode or the word true.
            p[key] = std::string(key) == "profile-level-id" ? nlohmann::json(*v)
                                                            : nlohmann::json(std::stoi(*v));
        }
    }
    return p;
}

// Installs the npm package once per build tree; empty when npm cannot.
std::string OracleDir(std::string& why) {
    // The shell returns nonzero if either tool is missing. The reason goes into why, which is
    // written only when the result is empty.
    if (system("command -v npm >/dev/null 2>&1 && command -v node >/dev/null 2>&1") != 0) {
        why = "npm/node are not installed";
        return "";
    }
    const std::string dir = std::string(MV_BINARY_DIR) + "/npm-oracle";
    const std::string pkg = dir + "/node_modules/h264-profile-level-id/package.json";
    // The package's own package.json serves as the mark of a finished install, so later runs in
    // the same build tree need no network.
    if (access(pkg.c_str(), R_OK) != 0) {
        const std::string cmd = "mkdir -p '" + dir + "' && timeout 180 npm install --prefix '" +
                                dir + "' --no-audit --no-fund h264-profile-level-id >/dev/null 2>&1";
        // The file is looked for again after npm reports success, so the returned directory does
        // hold the package.
        if (system(cmd.c_str()) != 0 || access(pkg.c_str(), R_OK) != 0) {
            why = "npm could not install h264-profile-level-id";
            return "";
        }
    }
    return dir;
}

TEST(SdpCodecTest, AgreesWithIndependentH264Oracle) {
    std::string why;
    const std::string dir = OracleDir(why);
    // A machine without node or network skips the comparison; the tables above still run there.
    if (dir.empty()) GTEST_SKIP() << "H.264 oracle unavailable: " << why;

    // Queries carry no identifier. Score rows go in first and compatibility rows second, and the
    // answers are read back in that same order.
    nlohmann::json queries = nlohmann::json::array();
    for (const auto& row : kScoreRows) {
        queries.push_back({{"profile", RTC::h264_profile_level_id(H264(96, row.fmtp))}});
    }
    for (const auto& row : kCompatRows) {
        // The subscriber answers what the publisher offers.
        queries.push_back({{"same", {Params(row.subscriber), Params(row.publisher)}}});
    }
    mvtest::TempDir tmp;
    const std::string file = (tmp.path() / "queries.json").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before node reads it.
    std::ofstream(file) << queries.dump();
    // The script gets the package directory as its argument and the queries on standard input.
    const std::string out = mvtest::RunCommand("node '" + std::string(MV_SOURCE_DIR) +
                                               "/tests/tools/h264_oracle.js' '" + dir + "' < '" +
                                               file + "'");
    const auto answers = nlohmann::json::parse(out);
    // Answers are matched by position, so a differing count would pair rows with the wrong answers
    // or read past the end.
    ASSERT_EQ(answers.size(), queries.size());

    // The index runs on through both loops. It must advance before any continue, or the later rows
    // would be compared with the wrong answers.
    size_t i = 0;
    for (const auto& row : kScoreRows) {
        const auto& a = answers[i++];
        const int score = row.score;
        // There is nothing to compare when the package knows no profile for the id, or when the
        // row has an invalid mode and so no tier.
        if (a["profile"].is_null() || score < 0) continue;
        const std::string profile = a["profile"];
        // The top tier is exactly the Constrained Baseline profile.
        if (score == 175 || score == 75) EXPECT_EQ(profile, "ConstrainedBaseline") << row.fmtp;
        // The Baseline tier is a Baseline family profile; the rest is none.
        const bool baseline = profile == "ConstrainedBaseline" || profile == "Baseline";
        // Both modes of a tier are tested together, since the package's profile says nothing about
        // the mode: 150 and 50 are the same tier with and without the 100.
        if (score == 150 || score == 50) EXPECT_TRUE(baseline) << row.fmtp;
        if (score == 100 || score == 0) EXPECT_FALSE(baseline) << row.fmtp;
    }
    for (const auto& row : kCompatRows) {
        const auto& a = answers[i++];
        const auto pub = H264(96, row.publisher);
        const auto sub = H264(96, row.subscriber);
        // The row with an invalid publisher mode and the one without a subscriber profile are left
        // out; the bridge decides them before any two profiles are compared. The unqualified calls
        // are found in RTC through their argument type.
        if (h264_packetization_mode(pub) < 0 || h264_profile_level_id(sub).empty()) continue;
        if (row.compatible) {
            // A variant the subscriber may take is one the oracle can answer.
            EXPECT_TRUE(a["sameProfile"].get<bool>()) << row.name;
            EXPECT_FALSE(a["answer"].is_null()) << row.name;
        } else if (h264_packetization_mode(pub) <= h264_packetization_mode(sub)) {
            // This branch leaves out pairs refused because of the mode, such as mode 1 to mode 0,
            // where profile and level are equal. The check covers the level as well because a pair
            // may share a profile and still be refused: 42e01f and 42e034 with asymmetry on one
            // side.
            EXPECT_FALSE(a["sameProfileAndLevel"].get<bool>()) << row.name;
        }
    }
}

}  // namespace
