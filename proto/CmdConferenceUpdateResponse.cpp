/*
 * Converts a conference request's outcome to and from a JSON frame, in which the result is
 * required and the id is not.
 */
#include "proto/CmdConferenceUpdateResponse.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CONFERENCE_UPDATE_RESPONSE {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.OptNumber(ID, id, kNoId);
        w.Number(RESULT, result);
    });
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const nlohmann::json& value = FrameBody(doc, NAME);
    const JsonObject& body = ToObjectForAt(value);
    Read(body, ID, id);
    // Throws when "result" is missing, by which time id may already hold the frame's value.
    Assign<uint32_t>(AtMember(value, RESULT), result);
    return true;
}

}  // namespace Proto::CONFERENCE_UPDATE_RESPONSE
