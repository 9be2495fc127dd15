// A test peer for the integration tests: one RTPSocket with raw callbacks that counts what it
// is given. Usage: rtp_sink ipv4|ipv6|auto
//   prints "port <bound port>" once running;
//   on an RTP packet with SSRC 0xFEEDFACE (the end marker, not counted) prints
//   "rtp=<n> rtcp=<n> distinct_seq=<n> pt=<types seen, comma-separated>" and starts counting
//   afresh; exits when its standard input closes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>

#include "transport/RTPSocket.h"

namespace {

constexpr uint32_t kEndMarkerSsrc = 0xFEEDFACE;

struct Counts {
    uint64_t rtp = 0;
    uint64_t rtcp = 0;
    std::set<uint16_t> sequences;
    std::set<int> payloadTypes;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "ipv4";
    Transport::Address::Type type = Transport::Address::IPv4;
    if (mode == "ipv6") type = Transport::Address::IPv6;
    if (mode == "auto") type = Transport::Address::Auto;

    std::mutex mutex;
    Counts counts;
    Transport::RTPSocket socket;
    socket.SetRawReceiver(
        [&](const uint8_t* data, uint16_t length, const Transport::Address&) {
            if (length < 12) return;
            const uint32_t ssrc = (uint32_t{data[8]} << 24) | (uint32_t{data[9]} << 16) |
                                  (uint32_t{data[10]} << 8) | data[11];
            std::lock_guard lock(mutex);
            if (ssrc == kEndMarkerSsrc) {
                std::string types;
                for (int pt : counts.payloadTypes) {
                    types += (types.empty() ? "" : ",") + std::to_string(pt);
                }
                std::printf("rtp=%llu rtcp=%llu distinct_seq=%zu pt=%s\n",
                            static_cast<unsigned long long>(counts.rtp),
                            static_cast<unsigned long long>(counts.rtcp), counts.sequences.size(),
                            types.c_str());
                std::fflush(stdout);
                counts = Counts{};
                return;
            }
            ++counts.rtp;
            counts.sequences.insert(static_cast<uint16_t>((data[2] << 8) | data[3]));
            counts.payloadTypes.insert(data[1] & 0x7F);
        },
        [&](const uint8_t*, uint16_t, const Transport::Address&) {
            std::lock_guard lock(mutex);
            ++counts.rtcp;
        });
    socket.Start(type, 0);
    if (!socket.Runned()) {
        std::fprintf(stderr, "rtp_sink: the socket did not start\n");
        return 1;
    }
    std::printf("port %u\n", static_cast<unsigned>(socket.GetBindedPort()));
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
    }
    socket.Stop();
    return 0;
}
