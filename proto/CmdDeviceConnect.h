#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/Resolution.h"
#include "proto/CommandType.h"
#include "proto/MediaTypes.h"

// "device_connect": a client announces a capture device; the server confirms it to its owner
// (connect type Author) and tells other members to receive it (connect type Receiver), with
// the relay's address and port.
namespace Proto::DEVICE_CONNECT {

inline constexpr std::string_view CONNECT_TYPE = "connect_type";
inline constexpr std::string_view DEVICE_TYPE = "device_type";
inline constexpr std::string_view DEVICE_ID = "device_id";
inline constexpr std::string_view CLIENT_ID = "client_id";
inline constexpr std::string_view METADATA = "metadata";
inline constexpr std::string_view RECEIVER_SSRC = "receiver_ssrc";
inline constexpr std::string_view AUTHOR_SSRC = "author_ssrc";
inline constexpr std::string_view ADDRESS = "address";
inline constexpr std::string_view PORT = "port";
inline constexpr std::string_view NAME_ = "name";
inline constexpr std::string_view RESOLUTION = "resolution";
inline constexpr std::string_view COLOR_SPACE = "color_space";
inline constexpr std::string_view VIDEO_CODEC = "video_codec";
inline constexpr std::string_view AUDIO_CODEC = "audio_codec";
inline constexpr std::string_view MY = "my";
inline constexpr std::string_view SECURE_KEY = "secure_key";

enum class ConnectType : int32_t {
    Undefined = 0,
    Author = 1,    // to the owner: send the stream to address:port with author_ssrc
    Receiver = 2,  // to another member: receive client_id's device through address:port
};

struct Command {
    ConnectType connect_type = ConnectType::Undefined;
    DeviceType device_type = DeviceType::Undefined;
    uint32_t device_id = 0;
    int64_t client_id = 0;  // user id of the device's owner
    std::string metadata;
    uint32_t receiver_ssrc = 0;
    uint32_t author_ssrc = 0;
    std::string address;  // the relay's address
    uint16_t port = 0;    // the relay's UDP port
    std::string name;
    uint32_t resolution = static_cast<uint32_t>(Video::rHD);  // packed (height << 16) | width
    Video::ColorSpace color_space = Video::kDefaultColorSpace;
    Video::CodecType video_codec = Video::kDefaultCodec;
    Audio::CodecType audio_codec = Audio::kDefaultCodec;
    bool my = false;
    std::string secure_key;  // the owner's media key

    Command() = default;
    // Keeps the low 16 bits of port (70000 becomes 4464), as the wire carries it.
    Command(ConnectType connect_type, DeviceType device_type, uint32_t device_id, int64_t client_id,
            std::string_view metadata, uint32_t receiver_ssrc, uint32_t author_ssrc,
            std::string_view address, uint32_t port, std::string_view name, uint32_t resolution,
            Video::ColorSpace color_space, Video::CodecType video_codec,
            Audio::CodecType audio_codec, bool my, std::string_view secure_key);

    // All sixteen members always written; "resolution" as a signed 32-bit number (4294967295
    // is written -1), "my" as 1 or 0.
    std::string Serialize() const;
    // False after a logged JSON syntax error; other faults throw (proto/JsonReader.h). No key
    // is required; "port" is read as 16 bits, "my" as a number. A value under the name that
    // is not an object reads nothing.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::DEVICE_CONNECT
