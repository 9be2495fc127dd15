#pragma once

#include <cstdint>

// Frame sizes as the device commands carry them: (height << 16) | width.
namespace Video {

enum ResolutionValues : uint32_t {
    r432x240 = (240u << 16) | 432u,
    r640x360 = (360u << 16) | 640u,
    r864x480 = (480u << 16) | 864u,
    r1024x576 = (576u << 16) | 1024u,
    r1280x720 = (720u << 16) | 1280u,
    r1920x1080 = (1080u << 16) | 1920u,
    r3840x2160 = (2160u << 16) | 3840u,
};

constexpr int32_t GetResolution(ResolutionValues value) { return static_cast<int32_t>(value); }

// Any packed size passes unchanged; it need not be one of the named ones.
constexpr ResolutionValues GetValues(uint32_t value) {
    return static_cast<ResolutionValues>(value);
}

constexpr int32_t rHD = GetResolution(r1280x720);

constexpr uint16_t WidthOf(uint32_t packed) { return static_cast<uint16_t>(packed & 0xFFFF); }
constexpr uint16_t HeightOf(uint32_t packed) { return static_cast<uint16_t>(packed >> 16); }

}  // namespace Video
