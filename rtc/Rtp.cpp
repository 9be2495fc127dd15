/*
 * Tells RTP, RTCP and DTLS datagrams apart and reads and writes RTCP packets as big-endian bytes.
 * ForEachRtcp splits a compound datagram and hands each packet to a callback, in a form ParseNack
 * accepts. The builders return one complete packet in a new vector, with a length field that
 * counts 32-bit words minus one. Nothing here keeps state between calls.
 */
#include "rtc/Rtp.h"

#include <algorithm>
#include <string>

#include "common/RtpHeader.h"

namespace rtc::rtp {

bool IsRtpOrRtcp(const uint8_t* data, size_t size) {
    return Common::ClassifyRtpPacket(data, size) != Common::RtpKind::kNone;
}

// Eight bytes at least: the RTCP handlers read the sender SSRC behind the fixed header.
bool IsRtcp(const uint8_t* data, size_t size) {
    return size >= 8 && Common::ClassifyRtpPacket(data, size) == Common::RtpKind::kRtcp;
}

// RTP and RTCP start with version bits 10, a first byte of 128 to 191, so this range cannot
// overlap them.
bool IsDtls(const uint8_t* data, size_t size) {
    return size >= 1 && data[0] >= 20 && data[0] <= 63;
}

bool ForEachRtcp(const uint8_t* data, size_t size,
                 const std::function<void(uint8_t, uint8_t, const uint8_t*, size_t)>& f) {
    size_t pos = 0;
    while (pos < size) {
        if (size - pos < 4 || (data[pos] >> 6) != 2) return false;
        // A length field of 2 means (2 + 1) * 4 = 12 bytes. The result is at least 4, so the loop
        // always advances.
        const size_t length = (size_t(Get16(data + pos + 2)) + 1) * 4;
        if (length > size - pos) return false;
        f(data[pos + 1], data[pos] & 0x1f, data + pos, length);
        pos += length;
    }
    return true;
}

uint32_t RtcpSenderSsrc(const uint8_t* data, size_t size) {
    return size >= 8 ? Get32(data + 4) : 0;
}

// Appends to seqs without clearing it; on false neither output is touched.
bool ParseNack(const uint8_t* packet, size_t size, uint32_t& mediaSsrc,
               std::vector<uint16_t>& seqs) {
    // header(4) sender(4) media(4) then FCI entries of PID(2) BLP(2).
    if (size < 12 || packet[1] != 205 || (packet[0] & 0x1f) != 1) return false;
    mediaSsrc = Get32(packet + 8);
    for (size_t pos = 12; pos + 4 <= size; pos += 4) {
        const uint16_t pid = Get16(packet + pos);
        const uint16_t blp = Get16(packet + pos + 2);
        seqs.push_back(pid);
        // Bit n stands for pid + n + 1: pid 100 with blp 0x0005 gives 100, 101 and 103. The cast
        // wraps 65535 + 1 to 0.
        for (int bit = 0; bit < 16; ++bit)
            if (blp & (1u << bit)) seqs.push_back(static_cast<uint16_t>(pid + bit + 1));
    }
    return true;
}

std::vector<uint8_t> BuildPli(uint32_t senderSsrc, uint32_t mediaSsrc) {
    std::vector<uint8_t> p(12);
    p[0] = 0x80 | 1;  // FMT 1: picture loss indication
    p[1] = 206;       // PSFB
    Put16(&p[2], 2);
    Put32(&p[4], senderSsrc);
    Put32(&p[8], mediaSsrc);
    return p;
}

// Packs best when seqs ascends: a number that is not 1 to 16 after the current pid starts a new
// entry.
std::vector<uint8_t> BuildNack(uint32_t senderSsrc, uint32_t mediaSsrc,
                               const std::vector<uint16_t>& seqs) {
    std::vector<uint8_t> p(12);
    p[0] = 0x80 | 1;
    p[1] = 205;
    Put32(&p[4], senderSsrc);
    Put32(&p[8], mediaSsrc);
    size_t i = 0;
    while (i < seqs.size()) {
        const uint16_t pid = seqs[i++];
        uint16_t blp = 0;
        while (i < seqs.size()) {
            // The 16-bit difference survives wraparound: 0 after 65535 gives 1.
            const uint16_t d = static_cast<uint16_t>(seqs[i] - pid);
            if (d < 1 || d > 16) break;
            blp |= static_cast<uint16_t>(1u << (d - 1));
            ++i;
        }
        const size_t at = p.size();
        p.resize(at + 4);
        Put16(&p[at], pid);
        Put16(&p[at + 2], blp);
    }
    Put16(&p[2], static_cast<uint16_t>(p.size() / 4 - 1));
    return p;
}

std::vector<uint8_t> BuildSdesCname(uint32_t ssrc, const std::string& cname) {
    const size_t nameLen = std::min<size_t>(cname.size(), 255);
    // chunk: ssrc(4) type(1) len(1) text, then a zero item, padded to 32 bits.
    size_t chunk = 4 + 2 + nameLen + 1;
    // Rounds up to whole words: a 6-byte name needs 13 bytes and gets 16.
    chunk = (chunk + 3) / 4 * 4;
    std::vector<uint8_t> p(4 + chunk, 0);
    p[0] = 0x80 | 1;
    p[1] = 202;
    Put16(&p[2], static_cast<uint16_t>(p.size() / 4 - 1));
    Put32(&p[4], ssrc);
    p[8] = 1;  // CNAME
    p[9] = static_cast<uint8_t>(nameLen);
    std::copy(cname.begin(), cname.begin() + nameLen, p.begin() + 10);
    return p;
}

std::vector<uint8_t> BuildRemb(uint32_t senderSsrc, uint32_t mediaSsrc, uint64_t bitrate) {
    uint8_t exp = 0;
    // The mantissa has 18 bits: 1000000 is halved twice to 250000 with exp 2, and the bits shifted
    // out are lost.
    while (bitrate > 0x3ffff && exp < 63) {
        bitrate >>= 1;
        ++exp;
    }
    std::vector<uint8_t> p(24, 0);
    p[0] = 0x80 | 15;  // FMT 15: application layer feedback
    p[1] = 206;
    Put16(&p[2], 5);
    Put32(&p[4], senderSsrc);
    // The media source field stays 0; mediaSsrc goes into the list at the end.
    Put32(&p[8], 0);
    p[12] = 'R';
    p[13] = 'E';
    p[14] = 'M';
    p[15] = 'B';
    p[16] = 1;
    p[17] = static_cast<uint8_t>(exp << 2 | (bitrate >> 16 & 0x3));
    Put16(&p[18], static_cast<uint16_t>(bitrate & 0xffff));
    Put32(&p[20], mediaSsrc);
    return p;
}

}  // namespace rtc::rtp
