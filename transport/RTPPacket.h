#pragma once

#include <cstdint>

#include "transport/IPacket.h"

namespace Transport {

// An RTP packet (RFC 3550): fixed header, contributing sources, header extension and a view
// of the payload, which is not copied and not owned.
//
// The record holds 10 CSRCs and 2 extension words, while the wire allows 15 CSRCs and up to
// 65535 extension words. For a parsed packet the words beyond those stay in the datagram and
// are kept as views into it (like the payload), so that Serialize writes back exactly the bytes
// that were parsed. A header whose count or length asks for more words than the record holds
// or views is written with the count or length cut to what it holds, so a written header always
// matches its own bytes.
class RTPPacket : public IPacket {
public:
    static constexpr uint32_t kFixedHeaderSize = 12;
    static constexpr uint32_t kMaxStoredCsrc = 10;
    static constexpr uint32_t kMaxStoredExtensionWords = 2;

    struct RTPHeader {
        uint8_t version : 2 = 2;
        uint8_t padding : 1 = 0;
        uint8_t extension : 1 = 0;
        uint8_t csrc_count : 4 = 0;
        uint8_t marker : 1 = 0;
        uint8_t payload_type : 7 = 96;
        uint16_t sequence_number = 0;
        uint32_t timestamp = 0;
        uint32_t ssrc = 0;
        uint32_t csrc[kMaxStoredCsrc] = {};
        uint16_t extension_length = 0;  // in 32-bit words, as on the wire
        uint32_t extension_data[kMaxStoredExtensionWords] = {};
        uint16_t extension_profile = 0;  // the extension header's first half (e.g. 0xBEDE)
    };

    RTPPacket() = default;
    RTPPacket(const uint8_t* payload, uint32_t length);
    RTPPacket(const RTPHeader& header, const uint8_t* payload, uint32_t length);

    void Serialize(uint8_t* buffer, uint32_t& size) const override;
    // Refuses null data, fewer than 12 bytes, a version other than 2, and CSRC words or an
    // extension that do not fit. Padding stays in the payload.
    bool Parse(const uint8_t* data, uint32_t length) override;
    int GetType() const override { return 1; }
    uint32_t GetSerializedSize() const override;

    // Bytes of header Serialize writes (fixed header, CSRCs, extension).
    uint32_t GetHeaderSize() const;

    RTPHeader header;
    const uint8_t* payload = nullptr;
    uint32_t payload_length = 0;

private:
    uint32_t WrittenCsrcCount() const;
    uint32_t WrittenExtensionLength() const;

    // Views into the parsed datagram: CSRC words 11 to 15 and extension words 3 on.
    const uint8_t* csrcTail_ = nullptr;
    uint32_t csrcTailWords_ = 0;
    const uint8_t* extensionTail_ = nullptr;
    uint32_t extensionTailWords_ = 0;
};

}  // namespace Transport
