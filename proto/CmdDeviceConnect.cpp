/*
 * Carries one device's connection data between a flat record and a JSON object frame. The
 * constructor copies its texts, so the caller's buffers may go once it returns. Members are
 * written in the order of the calls but read by key, so a new field needs a line in both Serialize
 * and Parse. Parse fills the record directly, so a fault thrown at one key leaves the fields read
 * before it changed.
 */
#include "proto/CmdDeviceConnect.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::DEVICE_CONNECT {

// receiver_ssrc comes before author_ssrc and both are uint32_t, so swapped arguments still
// compile.
Command::Command(ConnectType connect_type, DeviceType device_type, uint32_t device_id,
                 int64_t client_id, std::string_view metadata, uint32_t receiver_ssrc,
                 uint32_t author_ssrc, std::string_view address, uint32_t port,
                 std::string_view name, uint32_t resolution, Video::ColorSpace color_space,
                 Video::CodecType video_codec, Audio::CodecType audio_codec, bool my,
                 std::string_view secure_key)
    : connect_type(connect_type),
      device_type(device_type),
      device_id(device_id),
      client_id(client_id),
      metadata(metadata),
      receiver_ssrc(receiver_ssrc),
      author_ssrc(author_ssrc),
      address(address),
      port(static_cast<uint16_t>(port)),
      name(name),
      resolution(resolution),
      color_space(color_space),
      video_codec(video_codec),
      audio_codec(audio_codec),
      my(my),
      secure_key(secure_key) {}

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.Number(CONNECT_TYPE, connect_type);
        w.Number(DEVICE_TYPE, device_type);
        w.Number(DEVICE_ID, device_id);
        w.Number(CLIENT_ID, client_id);
        w.Text(METADATA, metadata);
        w.Number(RECEIVER_SSRC, receiver_ssrc);
        w.Number(AUTHOR_SSRC, author_ssrc);
        w.Text(ADDRESS, address);
        w.Number(PORT, port);
        // NAME_ is the member key "name"; NAME is the key of the whole frame.
        w.Text(NAME_, name);
        // Signed on the wire: 1280x720 packs to 47187200 and is unchanged, while a height of 32768
        // or more sets the top bit and is written negative.
        w.Number(RESOLUTION, static_cast<int32_t>(resolution));
        w.Number(COLOR_SPACE, color_space);
        w.Number(VIDEO_CODEC, video_codec);
        w.Number(AUDIO_CODEC, audio_codec);
        w.Bit(MY, my);
        w.Text(SECURE_KEY, secure_key);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
        Read<uint32_t>(body, CONNECT_TYPE, connect_type);
        Read<uint32_t>(body, DEVICE_TYPE, device_type);
        Read(body, DEVICE_ID, device_id);
        Read(body, CLIENT_ID, client_id);
        Read(body, METADATA, metadata);
        Read(body, RECEIVER_SSRC, receiver_ssrc);
        Read(body, AUTHOR_SSRC, author_ssrc);
        Read(body, ADDRESS, address);
        Read(body, PORT, port);
        Read(body, NAME_, name);
        Read(body, RESOLUTION, resolution);
        Read<uint32_t>(body, COLOR_SPACE, color_space);
        Read<uint32_t>(body, VIDEO_CODEC, video_codec);
        Read<uint32_t>(body, AUDIO_CODEC, audio_codec);
        // Serialize writes 1 or 0, so this is read as a number, not as a JSON true or false.
        Read<uint32_t>(body, MY, my);
        Read(body, SECURE_KEY, secure_key);
    });
}

}  // namespace Proto::DEVICE_CONNECT
