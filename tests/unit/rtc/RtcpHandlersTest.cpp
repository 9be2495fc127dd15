// The RTCP handlers on their own: packets in, packets sent out through the send callback.
#include <gtest/gtest.h>
#include <malloc.h>

#include <set>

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

// A 12-byte header without extension or CSRC list, then 20 bytes of payload. The sender report
// test relies on that 20 for its octet count.
Bytes Rtp(uint16_t seq, uint32_t ssrc, uint32_t ts = 0) {
    Bytes p(12 + 20, 0xab);
    p[0] = 0x80;
    p[1] = 96;
    rtc::rtp::Put16(&p[2], seq);
    rtc::rtp::Put32(&p[4], ts);
    rtc::rtp::Put32(&p[8], ssrc);
    return p;
}

// Copies the bytes of each message sent, so they can be checked after the message is gone. The
// callback holds a pointer to the Sink, which must outlive its use.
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
    // With 600 packets sent and room for 512, numbers 0 to 87 have been pushed out and 88 to 599
    // remain. That is why 50 can't be resent below while 200 and 500 can.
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
    // A NACK entry names a first number (PID) and 16 more through its bitmask, where bit 0 stands
    // for PID + 1. So 200, 201 and 216 fit in one entry, with 216 on the highest bit. The last row
    // claims a length of 9, which means 40 bytes, but holds 12.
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
        // The responder and the sink serve all rows, so what the row before had resent is cleared
        // first.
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
    // An empty receiver report of 8 bytes, to which a PLI is appended: the handler has to walk the
    // compound packet and not stop at its first part.
    Bytes rrPli = {0x80, 201, 0, 1, 0, 0, 0, 1};
    const auto pli = rtc::rtp::BuildPli(1, 2);
    rrPli.insert(rrPli.end(), pli.begin(), pli.end());
    // Format 4 of type 206, with one entry asking SSRC 2 for a keyframe. Length 4 means five
    // words, the 20 bytes given here.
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
        // No send callback is passed: the handler reports requests to the application and has
        // nothing to send itself.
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
        // The timestamps advance by 9000, which is 100 ms at the 90 kHz clock.
        rtc::message_vector out{Msg(Rtp(seq, 7, 9000u * seq))};
        reporter.outgoing(out, sink.callback());
    }
    // The first packet makes the first report due; the next ones fall inside the interval.
    ASSERT_EQ(sink.sent.size(), 1u);
    const Bytes& sr = sink.sent[0];
    // The header and SSRC take 8 bytes and the sender information 20. There are no report blocks,
    // so the next packet of the compound starts at offset 28.
    ASSERT_GE(sr.size(), 28u);
    EXPECT_EQ(sr[1], 200);
    EXPECT_EQ(rtc::rtp::Get32(&sr[4]), 7u);
    // The packet is counted before the report is built, so the first report already includes the
    // packet that caused it.
    EXPECT_EQ(rtc::rtp::Get32(&sr[20]), 1u);   // packets
    EXPECT_EQ(rtc::rtp::Get32(&sr[24]), 20u);  // payload octets
    EXPECT_EQ(sr[28 + 1], 202);                // SDES follows
    EXPECT_EQ(reporter.packetCount(), 3u);
    // Makes a report due without waiting for the interval. The next outgoing call then sends it,
    // even though its packet belongs to another SSRC, and the count stays at 3.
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
    // The request is accepted but held back, because a PLI must name the sender's SSRC and none
    // has been seen yet.
    EXPECT_TRUE(sink.sent.empty());
    rtc::message_vector in{Msg(Rtp(10, 0xabcdef))};
    session.incoming(in, sink.callback());
    EXPECT_EQ(in.size(), 1u);
    // Looks through all parts of a compound packet for type 206 with format 1, and compares the
    // media SSRC at offset 8. An earlier match is kept when later parts don't match.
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
    // The SSRC is known by now, so the PLI leaves at once, without waiting for a packet.
    EXPECT_TRUE(session.requestKeyframe(sink.callback()));
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_TRUE(hasPliFor(sink.sent[0], 0xabcdef));
}

}  // namespace

namespace {

// A generic NACK built entry by entry (PID, BLP), so that a test can name a packet twice or
// send bitmasks no well-behaved receiver would.
Bytes NackEntries(uint32_t mediaSsrc, const std::vector<std::pair<uint16_t, uint16_t>>& entries) {
    Bytes p(12 + 4 * entries.size());
    p[0] = 0x80 | 1;
    p[1] = 205;
    // RTCP gives the length in 32-bit words minus one: two entries make 20 bytes, so 4; no entries
    // make 12 bytes, so 2.
    rtc::rtp::Put16(&p[2], static_cast<uint16_t>(p.size() / 4 - 1));
    rtc::rtp::Put32(&p[4], 1);
    rtc::rtp::Put32(&p[8], mediaSsrc);
    for (size_t i = 0; i < entries.size(); ++i) {
        rtc::rtp::Put16(&p[12 + 4 * i], entries[i].first);
        rtc::rtp::Put16(&p[14 + 4 * i], entries[i].second);
    }
    return p;
}

// Keeps the order of sending, so a comparison with an expected list checks the order as well.
std::vector<uint16_t> SentSeqs(const Sink& sink) {
    std::vector<uint16_t> seqs;
    for (const auto& p : sink.sent) seqs.push_back(rtc::rtp::Get16(&p[2]));
    return seqs;
}

// Fills the history with consecutive numbers that wrap past 65535. Packets are padded or cut to
// the given size, and with no send callback the responder must not try to send here.
void SendSeqs(rtc::RtcpNackResponder& nack, uint16_t first, int count, size_t size = 32) {
    for (int i = 0; i < count; ++i) {
        Bytes p = Rtp(static_cast<uint16_t>(first + i), 7);
        p.resize(size, 0xcd);
        rtc::message_vector out{Msg(p)};
        nack.outgoing(out, nullptr);
    }
}

}  // namespace

TEST(RtcpHandlersTest, NackResponderAnswersEachPacketOnceAndAtMostTheCap) {
    std::vector<uint16_t> run;  // 200 .. 217, named by two overlapping entries
    for (uint16_t s = 200; s <= 217; ++s) run.push_back(s);
    std::vector<uint16_t> wrapped;  // 65530 .. 65535, 0 .. 10
    // The loop tests for inequality because the counter wraps from 65535 to 0; a less-than test
    // would end it at once. It yields 17 numbers, as many as one full entry names.
    for (uint16_t s = 65530; s != 11; ++s) wrapped.push_back(s);
    std::vector<std::pair<uint16_t, uint16_t>> huge;  // 300 full entries: 5,100 sequence numbers
    // Steps of 17 make the entries adjoin without overlap. Together they cover the whole kept
    // history, so the cap is the one thing that can hold the answer to 32.
    for (int i = 0; i < 300; ++i) huge.emplace_back(static_cast<uint16_t>(65000 + 17 * i), 0xffff);
    std::vector<std::pair<uint16_t, uint16_t>> repeated(400, {100, 0});
    struct Case {
        const char* name;
        Bytes packet;
        std::vector<uint16_t> resent;  // in order; empty with `count` set: only the count checked
        size_t count;
    };
    // The overlapping entries name 200 to 216 and 201 to 217, 34 numbers in all but 18 different
    // ones, and each of those is to be sent once.
    const Case cases[] = {
        {"one packet named 400 times", NackEntries(7, repeated), {100}, 1},
        {"overlapping bitmasks", NackEntries(7, {{200, 0xffff}, {201, 0xffff}}), run, run.size()},
        {"across the sequence wrap", NackEntries(7, {{65530, 0xffff}}), wrapped, wrapped.size()},
        {"5,100 numbers in full bitmasks", NackEntries(7, huge), {}, 32},
        {"nothing kept of these", NackEntries(7, {{30000, 0xffff}, {40000, 0xffff}}), {}, 0},
        {"another SSRC", NackEntries(8, {{200, 0xffff}}), {}, 0},
        {"empty FCI", NackEntries(7, {}), {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Per-second limit off: only deduplication and the per-NACK cap are at work here.
        rtc::RtcpNackResponder nack(512, {32, 0});
        // A new responder is filled for each row, so nothing resent in one row affects the next.
        SendSeqs(nack, 65300, 512);  // 65300 .. 65535, 0 .. 275 are kept
        Sink sink;
        rtc::message_vector in{Msg(c.packet)};
        nack.incoming(in, sink.callback());
        const auto seqs = SentSeqs(sink);
        EXPECT_EQ(seqs.size(), c.count);
        if (!c.resent.empty()) EXPECT_EQ(seqs, c.resent);
        // In the row that gives only a count, this is what shows that the 32 packets are all
        // different.
        EXPECT_EQ(std::set<uint16_t>(seqs.begin(), seqs.end()).size(), seqs.size());
        for (const auto& p : sink.sent) EXPECT_EQ(p.size(), 32u);  // whole packets
    }
}

TEST(RtcpHandlersTest, NackResponderKeepsToItsRatePerSecond) {
    rtc::RtcpNackResponder nack(512, {8, 20});
    SendSeqs(nack, 0, 512);
    Sink sink;
    size_t most = 0;
    for (int round = 0; round < 10; ++round) {
        const size_t before = sink.sent.size();
        // The bitmask 0x007f adds seven numbers to the first, so a round asks for 8. Steps of 16
        // keep the rounds from sharing numbers, which leaves deduplication out of it.
        rtc::message_vector in{Msg(NackEntries(7, {{static_cast<uint16_t>(round * 16), 0x007f}}))};
        nack.incoming(in, sink.callback());
        most = std::max(most, sink.sent.size() - before);
    }
    // 80 packets asked for within a few milliseconds: one second's worth (20) is sent, the
    // bucket refills at 20 a second.
    EXPECT_LE(most, 8u);
    EXPECT_GE(sink.sent.size(), 20u);
    // The margin of 2 allows for refill while the test runs: at 20 a second, two more packets take
    // 100 ms.
    EXPECT_LE(sink.sent.size(), 22u);
    EXPECT_EQ(nack.retransmitted(), sink.sent.size());
    // The highest number asked for is 9 * 16 + 7 = 151, which is still in the history, so each of
    // the 80 was either sent or refused.
    EXPECT_EQ(nack.refused(), 80u - sink.sent.size());
}

TEST(RtcpHandlersTest, NackHistoryMemoryIsBoundedWhateverIsSent) {
    auto heap = [] {
        const struct mallinfo2 m = mallinfo2();
        // Large blocks may be mapped directly rather than taken from the heap, so both figures are
        // added; otherwise 32 KB packets could go uncounted.
        return m.uordblks + m.hblkhd;
    };
    // Measured before the responder is made, so that storage it reserves when constructed counts
    // as growth too.
    const size_t before = heap();
    auto nack = std::make_unique<rtc::RtcpNackResponder>(512, rtc::RtcpNackResponder::Limits{32, 0});
    // Translator packets up to 32 KB, far more than the history holds.
    for (int round = 0; round < 4; ++round) SendSeqs(*nack, static_cast<uint16_t>(round * 512), 512, 32 * 1024);
    SendSeqs(*nack, 2048, 1, 1200);  // a packet of a common path's size
    const size_t grown = heap() - before;
    // The limit is a full history of the largest packets kept, plus 64 KB of slack for
    // bookkeeping. Keeping 512 packets of 32 KB would take 16 MB.
    const size_t bound = 512 * rtc::RtcpNackResponder::MaxKeptPacketSize;
    EXPECT_LE(grown, bound + 64 * 1024) << "history grew to " << grown << " bytes";
    // A packet too large for a path is not kept, so it is not sent again; the small one is.
    Sink sink;
    // The entry names 2047, the last of the large packets, and through bit 0 also 2048, the small
    // one sent after them.
    rtc::message_vector in{Msg(NackEntries(7, {{2047, 0x0001}}))};
    nack->incoming(in, sink.callback());
    EXPECT_EQ(SentSeqs(sink), std::vector<uint16_t>{2048});
}
