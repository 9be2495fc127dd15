/*
 * Writes and reads the outcome of a group request, with the id optional and the result required.
 */
#include "proto/CmdGroupUpdateResponse.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::GROUP_UPDATE_RESPONSE {

std::string Command::Serialize() const {
    // Id 7 with Success gives the body {"id":7,"result":1}; id -1 gives {"result":1}.
    return JsonWriter::Frame(
        NAME, [this](JsonWriter& w) { w.OptNumber(ID, id, -1).Number(RESULT, result); });
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const nlohmann::json& body = FrameBody(doc, NAME);
    Read(ToObjectForAt(body), ID, id);
    ReadAt<uint32_t>(body, RESULT, result);
    return true;
}

}  // namespace Proto::GROUP_UPDATE_RESPONSE
