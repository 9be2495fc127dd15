/*
 * Moves one device's parameters between the record and a JSON object frame; request and answer
 * share this code, so id and ssrc are written even when still 0.
 */
#include "proto/CmdDeviceParams.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::DEVICE_PARAMS {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.Number(ID, id);
        w.Number(SSRC, ssrc);
        w.Number(DEVICE_TYPE, device_type);
        w.Number(ORD, ord);
        w.Text(NAME_, name);
        w.Text(METADATA, metadata);
        // Unsigned here, unlike in device_connect: a height of 32768 with width 0 is written
        // 2147483648, not -2147483648.
        w.Number(RESOLUTION, resolution);
        w.Number(COLOR_SPACE, color_space);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
        Read(body, ID, id);
        Read(body, SSRC, ssrc);
        Read<uint32_t>(body, DEVICE_TYPE, device_type);
        Read(body, ORD, ord);
        Read(body, NAME_, name);
        Read(body, METADATA, metadata);
        Read(body, RESOLUTION, resolution);
        Read<uint32_t>(body, COLOR_SPACE, color_space);
    });
}

}  // namespace Proto::DEVICE_PARAMS
