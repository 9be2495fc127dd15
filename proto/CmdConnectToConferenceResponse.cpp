/*
 * Converts the outcome of joining a conference to and from a JSON frame, in which everything but
 * the result may be absent.
 */
#include "proto/CmdConnectToConferenceResponse.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CONNECT_TO_CONFERENCE_RESPONSE {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        // Command(Result::NotFound) leaves the other fields at 0, empty or false, so its body is
        // just {"result":2}.
        w.Number(RESULT, result);
        w.OptNumber(GRANTS, grants);
        w.OptNumber(ID, id);
        w.OptNumber(FOUNDER_ID, founder_id);
        w.OptText(TAG, tag);
        w.OptText(NAME_, name);
        w.OptNumber(STARTED_AT, started_at);
        w.OptNumber(ENDS_AT, ends_at);
        w.OptFlag(TEMP, temp);
    });
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const nlohmann::json& value = FrameBody(doc, NAME);
    const JsonObject& body = ToObjectForAt(value);
    // Comes before the optional members, so a frame without "result" throws while this object is
    // still unchanged.
    Assign<uint32_t>(AtMember(value, RESULT), result);
    Read(body, GRANTS, grants);
    Read(body, ID, id);
    Read(body, FOUNDER_ID, founder_id);
    Read(body, TAG, tag);
    Read(body, NAME_, name);
    Read(body, TEMP, temp);
    Read(body, STARTED_AT, started_at);
    Read(body, ENDS_AT, ends_at);
    return true;
}

}  // namespace Proto::CONNECT_TO_CONFERENCE_RESPONSE
