#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proto/MediaTypes.h"

namespace Processor {

// The kinds that the device commands carry (device type, video and audio codec), as the
// protocol's enumerations. They are stored and returned without interpretation: any number a
// client sends survives, named or not.
using DeviceTypeValue = Proto::DeviceType;

constexpr uint32_t kNoResolution = 0xFFFFFFFF;

// One capture device announced on a connection.
struct DeviceValues {
    DeviceTypeValue type = Proto::DeviceType::Undefined;
    uint32_t resolution = kNoResolution;
    Video::CodecType video_codec = Video::kDefaultCodec;  // no operation changes the codecs
    Audio::CodecType audio_codec = Audio::kDefaultCodec;
    std::string name;
    std::string metadata;

    bool operator==(const DeviceValues&) const = default;
};

// The capture devices of one connection, by device id. No lock: it lives inside a
// Processor::Client and is touched only under the owning registry's lock.
class DeviceContainer {
public:
    using Map = std::unordered_map<int32_t, DeviceValues>;

    DeviceContainer() = default;

    // Replaces any device with this id by a fresh record (codecs 1): nothing of the old one
    // survives, a changed resolution included.
    void AddDevice(int32_t id, DeviceTypeValue type, uint32_t resolution, std::string_view name,
                   std::string_view metadata);
    void DeleteDevice(int32_t id);

    DeviceTypeValue GetType(int32_t id) const;            // Undefined when absent
    uint32_t GetResolution(int32_t id) const;             // kNoResolution when absent
    void SetResolution(int32_t id, uint32_t resolution);  // nothing when absent
    std::string GetName(int32_t id) const;                // empty when absent

    const Map& Devices() const { return devices_; }
    bool Empty() const { return devices_.empty(); }

    bool operator==(const DeviceContainer&) const = default;

private:
    Map devices_;
};

}  // namespace Processor
