#include "proto/CmdConnectToConferenceRequest.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/MediaCommandHelpers.h"

namespace Proto::CONNECT_TO_CONFERENCE_REQUEST {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginFrame(NAME);
    w.Text(TAG, tag);
    w.OptText(JOIN_TOKEN, join_token);
    w.OptFlag(CONNECT_MEMBERS, connect_members);
    w.OptFlag(HAS_CAMERA, has_camera);
    w.OptFlag(HAS_MICROPHONE, has_microphone);
    w.OptFlag(HAS_DEMONSTRATION, has_demonstration);
    w.EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const JsonObject* body = MediaCmd::BodyObject(FrameBody(doc, NAME));
    if (body == nullptr) return true;
    Read(*body, TAG, tag);
    Read(*body, JOIN_TOKEN, join_token);
    Read(*body, CONNECT_MEMBERS, connect_members);
    Read(*body, HAS_CAMERA, has_camera);
    Read(*body, HAS_MICROPHONE, has_microphone);
    Read(*body, HAS_DEMONSTRATION, has_demonstration);
    return true;
}

}  // namespace Proto::CONNECT_TO_CONFERENCE_REQUEST
