/*
 * Writes a group action and reads it back, the group's own text being nested as a finished JSON
 * value inside the frame.
 */
#include "proto/CmdGroupUpdateRequest.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::GROUP_UPDATE_REQUEST {

std::string Command::Serialize() const {
    std::string out;
    std::string groupText;
    group.SerializeRequestTo(groupText);
    JsonWriter(out).BeginFrame(NAME).Number(ACTION, action).Raw(GROUP, groupText).EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const nlohmann::json& body = FrameBody(doc, NAME);
    // Read before the group is looked up, so a missing "group" throws with the action already
    // taken over.
    Read<uint32_t>(ToObjectForAt(body), ACTION, action);
    return group.Parse(ToObject(AtMember(body, GROUP)));
}

}  // namespace Proto::GROUP_UPDATE_REQUEST
