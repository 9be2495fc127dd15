/*
 * Carries the device id and packed resolution to and from JSON without unpacking or checking them:
 * 1280 by 720 travels as (720 << 16) | 1280 = 47187200.
 */
#include "proto/CmdResolutionChange.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::RESOLUTION_CHANGE {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.Number(ID, id);
        w.Number(RESOLUTION, resolution);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
        Read(body, ID, id);
        Read(body, RESOLUTION, resolution);
    });
}

}  // namespace Proto::RESOLUTION_CHANGE
