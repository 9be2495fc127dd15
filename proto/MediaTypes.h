#pragma once

#include <cstdint>

// Numbers the device commands carry. The records pass any value through unchanged; only the
// named ones mean something to the server.
namespace Proto {

// Kind of capture device.
enum class DeviceType : int32_t {
    Undefined = 0,  // also the type of the device_disconnect that rejects a stale subscription
    Camera = 1,
    Demonstration = 2,  // screen sharing
    Microphone = 4,
};

}  // namespace Proto

namespace Video {

// Colour space number of a video device; the core itself produces only 1 (the default) and 6
// (notices built from the stored device list).
enum class ColorSpace : int32_t {};
inline constexpr ColorSpace kDefaultColorSpace{1};

// Video codec number; the core itself produces only 1.
enum class CodecType : int32_t {};
inline constexpr CodecType kDefaultCodec{1};

}  // namespace Video

namespace Audio {

// Audio codec number; the core itself produces only 1.
enum class CodecType : int32_t {};
inline constexpr CodecType kDefaultCodec{1};

}  // namespace Audio
