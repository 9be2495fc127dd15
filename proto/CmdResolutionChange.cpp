#include "proto/CmdResolutionChange.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/MediaCommandHelpers.h"

namespace Proto::RESOLUTION_CHANGE {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginFrame(NAME);
    w.Number(ID, id);
    w.Number(RESOLUTION, resolution);
    w.EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const JsonObject* body = MediaCmd::BodyObject(FrameBody(doc, NAME));
    if (body == nullptr) return true;
    Read(*body, ID, id);
    Read(*body, RESOLUTION, resolution);
    return true;
}

}  // namespace Proto::RESOLUTION_CHANGE
