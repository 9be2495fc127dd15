#include "proto/CmdDeviceParams.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/MediaCommandHelpers.h"

namespace Proto::DEVICE_PARAMS {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginFrame(NAME);
    w.Number(ID, id);
    w.Number(SSRC, ssrc);
    w.Number(DEVICE_TYPE, device_type);
    w.Number(ORD, ord);
    w.Text(NAME_, name);
    w.Text(METADATA, metadata);
    w.Number(RESOLUTION, resolution);
    w.Number(COLOR_SPACE, color_space);
    w.EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const JsonObject* body = MediaCmd::BodyObject(FrameBody(doc, NAME));
    if (body == nullptr) return true;
    Read(*body, ID, id);
    Read(*body, SSRC, ssrc);
    Read<uint32_t>(*body, DEVICE_TYPE, device_type);
    Read(*body, ORD, ord);
    Read(*body, NAME_, name);
    Read(*body, METADATA, metadata);
    Read(*body, RESOLUTION, resolution);
    Read<uint32_t>(*body, COLOR_SPACE, color_space);
    return true;
}

}  // namespace Proto::DEVICE_PARAMS
