/*
 * Converts the device id and SSRC pair to its JSON frame and back; EndFrame has to run before the
 * text is returned.
 */
#include "proto/CmdRendererConnect.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/MediaCommandHelpers.h"

namespace Proto::RENDERER_CONNECT {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginFrame(NAME);
    w.Number(DEVICE_ID, device_id);
    w.Number(SSRC, ssrc);
    w.EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const JsonObject* body = MediaCmd::BodyObject(FrameBody(doc, NAME));
    // Without a body object the frame still counts as read, and both fields keep their earlier
    // values.
    if (body == nullptr) return true;
    Read(*body, DEVICE_ID, device_id);
    Read(*body, SSRC, ssrc);
    return true;
}

}  // namespace Proto::RENDERER_CONNECT
