/*
 * Moves a withdrawn device's identity between the record and a JSON object frame, by the same keys
 * both ways.
 */
#include "proto/CmdDeviceDisconnect.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::DEVICE_DISCONNECT {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.Number(TYPE, type);
        w.Number(DEVICE_ID, device_id);
        w.Number(CLIENT_ID, client_id);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
        // The enum is read through uint32_t, its wire form being a plain number.
        Read<uint32_t>(body, TYPE, type);
        Read(body, DEVICE_ID, device_id);
        Read(body, CLIENT_ID, client_id);
    });
}

}  // namespace Proto::DEVICE_DISCONNECT
