#include "proto/CmdChangeContactState.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CHANGE_CONTACT_STATE {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginFrame(NAME).Number(ID, id).Number(STATE, state);
    if (last_seen > 0) w.Number(LAST_SEEN, last_seen);
    w.EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const JsonObject* o = AsObject(FrameBody(doc, NAME));
    if (o == nullptr) return true;
    Read(*o, ID, id);
    Read<uint32_t>(*o, STATE, state);
    Read(*o, LAST_SEEN, last_seen);
    return true;
}

}  // namespace Proto::CHANGE_CONTACT_STATE
