#include "proto/CmdDeviceDisconnect.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/MediaCommandHelpers.h"

namespace Proto::DEVICE_DISCONNECT {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginFrame(NAME);
    w.Number(TYPE, type);
    w.Number(DEVICE_ID, device_id);
    w.Number(CLIENT_ID, client_id);
    w.EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const JsonObject* body = MediaCmd::BodyObject(FrameBody(doc, NAME));
    if (body == nullptr) return true;
    Read<uint32_t>(*body, TYPE, type);
    Read(*body, DEVICE_ID, device_id);
    Read(*body, CLIENT_ID, client_id);
    return true;
}

}  // namespace Proto::DEVICE_DISCONNECT
