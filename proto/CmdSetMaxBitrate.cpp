/*
 * Converts the bitrate limit between record and JSON frame; the number passes as it is, with no
 * range check or unit conversion here.
 */
#include "proto/CmdSetMaxBitrate.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::SET_MAX_BITRATE {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) { w.Number(BITRATE, bitrate); });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame,
                            [this](const JsonObject& body) { Read(body, BITRATE, bitrate); });
}

}  // namespace Proto::SET_MAX_BITRATE
