/*
 * Reads an RTP datagram into a record and writes the record back. Parse copies the fixed fields
 * and the first CSRC and extension words into the header; words beyond the arrays, and the
 * payload, stay as pointers into the datagram. That memory must therefore outlive any later
 * Serialize. The two Written methods decide how many words can really be written, and both the
 * size methods and Serialize use them, so the reported size matches the output.
 */
#include "transport/RTPPacket.h"

#include <algorithm>
#include <cstring>

namespace Transport {

namespace {

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t Read32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint8_t* Write16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return p + 2;
}

uint8_t* Write32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
    return p + 4;
}

// The zero test keeps memcpy from being called with a null source.
uint8_t* WriteBytes(uint8_t* p, const uint8_t* from, uint32_t n) {
    if (n != 0) std::memcpy(p, from, n);
    return p + n;
}

}  // namespace

// Borrows the payload without copying it; the caller keeps it alive while the packet is in use.
RTPPacket::RTPPacket(const uint8_t* data, uint32_t length)
    : payload(data), payload_length(length) {}

RTPPacket::RTPPacket(const RTPHeader& h, const uint8_t* data, uint32_t length)
    : header(h), payload(data), payload_length(length) {}

// The header is open to change after Parse, so its count may exceed the words at hand. With a
// count of kMaxStoredCsrc + 2 but only one tail word, the result falls back to kMaxStoredCsrc and
// Serialize does not read past the tail.
uint32_t RTPPacket::WrittenCsrcCount() const {
    const uint32_t count = header.csrc_count;
    if (count <= kMaxStoredCsrc || count - kMaxStoredCsrc <= csrcTailWords_) return count;
    return kMaxStoredCsrc;
}

// The same rule for extension words: the full length if the array and the tail cover it, otherwise
// only what the array holds.
uint32_t RTPPacket::WrittenExtensionLength() const {
    const uint32_t words = header.extension_length;
    if (words <= kMaxStoredExtensionWords ||
        words - kMaxStoredExtensionWords <= extensionTailWords_)
        return words;
    return kMaxStoredExtensionWords;
}

uint32_t RTPPacket::GetHeaderSize() const {
    uint32_t size = kFixedHeaderSize + 4 * WrittenCsrcCount();
    // The extra 4 bytes are the profile and length fields, present even when the extension has no
    // words. An extension of one word thus adds 8 bytes.
    if (header.extension) size += 4 + 4 * WrittenExtensionLength();
    return size;
}

uint32_t RTPPacket::GetSerializedSize() const {
    return GetHeaderSize() + (payload != nullptr ? payload_length : 0);
}

bool RTPPacket::Parse(const uint8_t* data, uint32_t length) {
    // Cleared before any check, so a reused record never keeps tail pointers into an earlier
    // datagram, even when this one is refused.
    csrcTail_ = extensionTail_ = nullptr;
    csrcTailWords_ = extensionTailWords_ = 0;
    if (data == nullptr || length < kFixedHeaderSize) return false;
    header.version = data[0] >> 6;
    if (header.version != 2) return false;
    header.padding = (data[0] >> 5) & 1;
    header.extension = (data[0] >> 4) & 1;
    header.csrc_count = data[0] & 0x0F;
    header.marker = data[1] >> 7;
    header.payload_type = data[1] & 0x7F;
    header.sequence_number = Read16(data + 2);
    header.timestamp = Read32(data + 4);
    header.ssrc = Read32(data + 8);

    const uint32_t count = header.csrc_count;
    uint32_t headerSize = kFixedHeaderSize + 4 * count;
    // Must precede the CSRC loop, which reads up to headerSize.
    if (length < headerSize) return false;
    const uint32_t stored = std::min(count, kMaxStoredCsrc);
    for (uint32_t i = 0; i < stored; ++i) header.csrc[i] = Read32(data + kFixedHeaderSize + 4 * i);
    if (count > kMaxStoredCsrc) {
        // The tail stays in network byte order, ready to be copied out unchanged by Serialize.
        csrcTail_ = data + kFixedHeaderSize + 4 * kMaxStoredCsrc;
        csrcTailWords_ = count - kMaxStoredCsrc;
    }

    if (header.extension) {
        // The extension's own 4-byte header must fit before its length field can be read.
        if (length < headerSize + 4) return false;
        const uint8_t* ext = data + headerSize;
        header.extension_profile = Read16(ext);
        header.extension_length = Read16(ext + 2);
        const uint32_t words = header.extension_length;
        // Cannot overflow: even 65535 words add only 262144 bytes to a 32-bit size.
        headerSize += 4 + 4 * words;
        if (length < headerSize) return false;
        for (uint32_t i = 0; i < std::min(words, kMaxStoredExtensionWords); ++i) {
            header.extension_data[i] = Read32(ext + 4 + 4 * i);
        }
        if (words > kMaxStoredExtensionWords) {
            extensionTail_ = ext + 4 + 4 * kMaxStoredExtensionWords;
            extensionTailWords_ = words - kMaxStoredExtensionWords;
        }
    }

    // Set only once the header has passed every check. Padding bytes stay part of the payload, and
    // the padding bit is kept, so both are written back together. A datagram that ends with its
    // header gives length 0.
    payload = data + headerSize;
    payload_length = length - headerSize;
    return true;
}

// The buffer must not overlap the datagram behind the tails and the payload, since they are copied
// with memcpy.
void RTPPacket::Serialize(uint8_t* buffer, uint32_t& size) const {
    const uint32_t count = WrittenCsrcCount();
    uint8_t* p = buffer;
    *p++ = static_cast<uint8_t>((header.version << 6) | (header.padding << 5) |
                                (header.extension << 4) | count);
    *p++ = static_cast<uint8_t>((header.marker << 7) | header.payload_type);
    p = Write16(p, header.sequence_number);
    p = Write32(p, header.timestamp);
    p = Write32(p, header.ssrc);
    for (uint32_t i = 0; i < std::min(count, kMaxStoredCsrc); ++i) p = Write32(p, header.csrc[i]);
    if (count > kMaxStoredCsrc) p = WriteBytes(p, csrcTail_, 4 * (count - kMaxStoredCsrc));

    if (header.extension) {
        const uint32_t words = WrittenExtensionLength();
        p = Write16(p, header.extension_profile);
        // Writes the number of words that follow, which may be lower than header.extension_length;
        // a receiver would otherwise take payload bytes for extension data.
        p = Write16(p, static_cast<uint16_t>(words));
        for (uint32_t i = 0; i < std::min(words, kMaxStoredExtensionWords); ++i) {
            p = Write32(p, header.extension_data[i]);
        }
        if (words > kMaxStoredExtensionWords) {
            p = WriteBytes(p, extensionTail_, 4 * (words - kMaxStoredExtensionWords));
        }
    }
    // A null payload is skipped whatever payload_length says, just as GetSerializedSize counts it.
    if (payload != nullptr) p = WriteBytes(p, payload, payload_length);
    size = static_cast<uint32_t>(p - buffer);
}

}  // namespace Transport
