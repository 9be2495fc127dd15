#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

// A STUN server ("stun:host:port"); the bridge configures none.
struct IceServer {
    explicit IceServer(std::string url) : url(std::move(url)) {}
    std::string url;
};

// Settings of one peer connection. Defaults: no ICE servers, any local address, the UDP ports
// 1024-65535. Each peer connection binds one UDP port per local address it uses, taken from
// the range.
struct Configuration {
    std::vector<IceServer> iceServers;
    std::optional<std::string> bindAddress;
    uint16_t portRangeBegin = 1024;
    uint16_t portRangeEnd = 65535;
    std::optional<size_t> mtu;  // DTLS record limit; 1200 when unset
};

}  // namespace rtc
