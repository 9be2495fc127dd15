// RTP headers as the relay, the media bridge and the WebRTC peer layer read them. Nothing may
// read past the datagram; an accepted header accounts for every byte of it, and reading it again
// gives the same result.
#include <cstdint>
#include <cstdlib>

#include "common/RtpHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto header = Common::RtpHeader::Parse({data, size});
    if (!header) return 0;
    if (header->headerSize + header->paddingSize + header->payloadSize != size) std::abort();
    if (header->headerSize < Common::RtpHeader::kFixedSize) std::abort();
    const auto again = Common::RtpHeader::Parse({data, size});
    if (!again || again->headerSize != header->headerSize || again->ssrc != header->ssrc) {
        std::abort();
    }
    return 0;
}
