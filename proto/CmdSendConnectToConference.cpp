#include "proto/CmdSendConnectToConference.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/MediaCommandHelpers.h"

namespace Proto::SEND_CONNECT_TO_CONFERENCE {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginFrame(NAME);
    w.Text(TAG, tag);
    w.Number(CONNECTER_ID, connecter_id);
    w.Number(CONNECTER_CONNECTION_ID, connecter_connection_id);
    w.OptNumber(FLAGS, flags);
    w.EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const JsonObject* body = MediaCmd::BodyObject(FrameBody(doc, NAME));
    if (body == nullptr) return true;
    Read(*body, TAG, tag);
    Read(*body, CONNECTER_ID, connecter_id);
    Read(*body, CONNECTER_CONNECTION_ID, connecter_connection_id);
    Read(*body, FLAGS, flags);
    return true;
}

}  // namespace Proto::SEND_CONNECT_TO_CONFERENCE
