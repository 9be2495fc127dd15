#include "proto/CmdCreateTempConference.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/MediaCommandHelpers.h"

namespace Proto::CREATE_TEMP_CONFERENCE {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginFrame(NAME);
    w.Text(TAG, tag);
    w.EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const JsonObject* body = MediaCmd::BodyObject(FrameBody(doc, NAME));
    if (body == nullptr) return true;
    Read(*body, TAG, tag);
    return true;
}

}  // namespace Proto::CREATE_TEMP_CONFERENCE
