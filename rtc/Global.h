#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <variant>
#include <vector>

// The WebRTC peer layer of the media bridge: ICE (libnice), DTLS-SRTP (OpenSSL, libsrtp2) and
// the RTCP helpers a media track needs. The names follow the usual WebRTC C++ API so that the
// bridge reads like code written against it.
namespace rtc {

using std::byte;
using binary = std::vector<byte>;
using message_variant = std::variant<binary, std::string>;

enum class LogLevel {
    None = 0,
    Fatal = 1,
    Error = 2,
    Warning = 3,
    Info = 4,
    Debug = 5,
    Verbose = 6
};

using LogCallback = std::function<void(LogLevel level, std::string message)>;

// Routes the layer's log lines at `level` and above (None silences it) to `callback`; an empty
// callback restores the default (discard). Safe to call from any thread at any time.
void InitLogger(LogLevel level, LogCallback callback = nullptr);

// Returns once every callback that the layer's threads were running (or had queued) when
// called has returned, so that an owner may free what its callbacks use. Returns at once when
// called on one of the layer's threads itself.
void Synchronize();

// The number of threads (GLib loops) over which new peer connections are spread, each running
// the ICE and DTLS-SRTP of its peers; 0 restores the default (half the cores, 1 to 4), at
// most 64. Peer connections
// already made stay on their thread. Safe to call from any thread at any time.
void SetLoopCount(unsigned count);
unsigned LoopCount();

namespace impl {
// Writes one line through the callback installed by InitLogger when `level` passes.
void Log(LogLevel level, const std::string& message);
bool LogEnabled(LogLevel level);
}  // namespace impl

}  // namespace rtc
