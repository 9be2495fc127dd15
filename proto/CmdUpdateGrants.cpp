#include "proto/CmdUpdateGrants.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::UPDATE_GRANTS {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter(out).BeginFrame(NAME).Number(GRANTS, grants).EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    if (const JsonObject* o = AsObject(FrameBody(doc, NAME))) Read<uint32_t>(*o, GRANTS, grants);
    return true;
}

}  // namespace Proto::UPDATE_GRANTS
