// The RTCP handlers on their own: packets in, packets sent out through the send callback.
#include <gtest/gtest.h>

#include "rtc/PliHandler.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpReceivingSession.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/Rtp.h"

namespace {

using Bytes = std::vector<uint8_t>;

rtc::message_ptr Msg(const Bytes& b) {
    return rtc::make_message(reinterpret_cast<const std::byte*>(b.data()), b.size());
}

Bytes Rtp(uint16_t seq, uint32_t ssrc, uint32_t ts = 0) {
    Bytes p(12 + 20, 0xab);
    p[0] = 0x80;
    p[1] = 96;
    rtc::rtp::Put16(&p[2], seq);
    rtc::rtp::Put32(&p[4], ts);
    rtc::rtp::Put32(&p[8], ssrc);
    return p;
}

struct Sink {
    std::vector<Bytes> sent;
    rtc::message_callback callback() {
        return [this](rtc::message_ptr m) {
            sent.emplace_back(reinterpret_cast<const uint8_t*>(m->data()),
                              reinterpret_cast<const uint8_t*>(m->data()) + m->size());
        };
    }
};

TEST(RtcpHandlersTest, NackResponderAnswersFromItsHistory) {
    rtc::RtcpNackResponder nack(512);
    Sink sink;
    for (int seq = 0; seq < 600; ++seq) {
        rtc::message_vector out{Msg(Rtp(static_cast<uint16_t>(seq), 7))};
        nack.outgoing(out, sink.callback());
        ASSERT_EQ(out.size(), 1u);  // the packet itself goes on
    }
    struct Case {
        const char* name;
        Bytes packet;
        std::vector<uint16_t> resent;
    };
    const Case cases[] = {
        {"one kept packet", rtc::rtp::BuildNack(1, 7, {500}), {500}},
        {"PID and bitmask", rtc::rtp::BuildNack(1, 7, {200, 201, 216}), {200, 201, 216}},
        {"evicted from the history", rtc::rtp::BuildNack(1, 7, {50}), {}},
        {"another SSRC", rtc::rtp::BuildNack(1, 8, {500}), {}},
        {"PLI, not NACK", rtc::rtp::BuildPli(1, 7), {}},
        {"truncated length", Bytes{0x81, 205, 0, 9, 0, 0, 0, 1, 0, 0, 0, 7}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.sent.clear();
        rtc::message_vector in{Msg(c.packet)};
        nack.incoming(in, sink.callback());
        std::vector<uint16_t> seqs;
        for (const auto& p : sink.sent) seqs.push_back(rtc::rtp::Get16(&p[2]));
        EXPECT_EQ(seqs, c.resent);
    }
}

TEST(RtcpHandlersTest, PliHandlerCallsBackOncePerRequest) {
    struct Case {
        const char* name;
        Bytes packet;
        int calls;
    };
    Bytes rrPli = {0x80, 201, 0, 1, 0, 0, 0, 1};
    const auto pli = rtc::rtp::BuildPli(1, 2);
    rrPli.insert(rrPli.end(), pli.begin(), pli.end());
    Bytes fir = {0x84, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0};
    const Case cases[] = {
        {"PLI", rtc::rtp::BuildPli(1, 2), 1},
        {"RR then PLI", rrPli, 1},
        {"FIR", fir, 1},
        {"NACK", rtc::rtp::BuildNack(1, 2, {5}), 0},
        {"RTP", Rtp(1, 2), 0},
        {"length past the end", Bytes{0x81, 206, 0, 7, 0, 0, 0, 1, 0, 0, 0, 2}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        rtc::PliHandler handler([&] { ++calls; });
        rtc::message_vector in{Msg(c.packet)};
        handler.incoming(in, nullptr);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(in.size(), 1u);  // passes the packet on
    }
}

TEST(RtcpHandlersTest, SrReporterReportsWhatWasSent) {
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(7, "video-send", 96, 90000);
    rtc::RtcpSrReporter reporter(config);
    Sink sink;
    for (uint16_t seq = 0; seq < 3; ++seq) {
        rtc::message_vector out{Msg(Rtp(seq, 7, 9000u * seq))};
        reporter.outgoing(out, sink.callback());
    }
    // The first packet makes the first report due; the next ones fall inside the interval.
    ASSERT_EQ(sink.sent.size(), 1u);
    const Bytes& sr = sink.sent[0];
    ASSERT_GE(sr.size(), 28u);
    EXPECT_EQ(sr[1], 200);
    EXPECT_EQ(rtc::rtp::Get32(&sr[4]), 7u);
    EXPECT_EQ(rtc::rtp::Get32(&sr[20]), 1u);   // packets
    EXPECT_EQ(rtc::rtp::Get32(&sr[24]), 20u);  // payload octets
    EXPECT_EQ(sr[28 + 1], 202);                // SDES follows
    EXPECT_EQ(reporter.packetCount(), 3u);
    reporter.setNeedsToReport();
    rtc::message_vector other{Msg(Rtp(9, 8))};  // another SSRC: not counted
    reporter.outgoing(other, sink.callback());
    ASSERT_EQ(sink.sent.size(), 2u);
    EXPECT_EQ(rtc::rtp::Get32(&sink.sent[1][20]), 3u);
}

TEST(RtcpHandlersTest, ReceivingSessionSendsPliForTheSendersSsrc) {
    rtc::RtcpReceivingSession session;
    Sink sink;
    // Asked before any packet: the PLI leaves with the first packet, for its SSRC.
    EXPECT_TRUE(session.requestKeyframe(sink.callback()));
    EXPECT_TRUE(sink.sent.empty());
    rtc::message_vector in{Msg(Rtp(10, 0xabcdef))};
    session.incoming(in, sink.callback());
    EXPECT_EQ(in.size(), 1u);
    auto hasPliFor = [](const Bytes& p, uint32_t ssrc) {
        bool found = false;
        rtc::rtp::ForEachRtcp(
            p.data(), p.size(), [&](uint8_t t, uint8_t f, const uint8_t* q, size_t) {
                found = found || (t == 206 && f == 1 && rtc::rtp::Get32(q + 8) == ssrc);
            });
        return found;
    };
    ASSERT_FALSE(sink.sent.empty());
    EXPECT_TRUE(hasPliFor(sink.sent[0], 0xabcdef));
    EXPECT_EQ(sink.sent[0][1], 201);  // compound: a receiver report first
    sink.sent.clear();
    EXPECT_TRUE(session.requestKeyframe(sink.callback()));
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_TRUE(hasPliFor(sink.sent[0], 0xabcdef));
}

}  // namespace
