#include "proto/CmdConferenceUpdateRequest.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CONFERENCE_UPDATE_REQUEST {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.Number(ACTION, action);
        w.Record(CONFERENCE, conference);
    });
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const nlohmann::json& value = FrameBody(doc, NAME);
    const JsonObject& body = ToObjectForAt(value);
    Read<uint32_t>(body, ACTION, action);
    // Joins by tag, leaves and deletes name their conference without a member list.
    return conference.Parse(ToObject(AtMember(value, CONFERENCE)), /*membersOptional=*/true);
}

}  // namespace Proto::CONFERENCE_UPDATE_REQUEST
