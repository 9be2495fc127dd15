#include "proto/CmdCallResponse.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/MediaCommandHelpers.h"

namespace Proto::CALL_RESPONSE {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginFrame(NAME);
    w.Number(ID, id);
    w.Number(CONNECTION_ID, connection_id);
    w.Text(NAME_, name);
    w.Number(TYPE, type);
    w.Number(TIME_LIMIT, time_limit);
    w.EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const JsonObject* body = MediaCmd::BodyObject(FrameBody(doc, NAME));
    if (body == nullptr) return true;
    Read(*body, ID, id);
    Read(*body, CONNECTION_ID, connection_id);
    Read(*body, NAME_, name);
    Read<uint32_t>(*body, TYPE, type);
    // -1 reads as its bit pattern, 18446744073709551615.
    Read(*body, TIME_LIMIT, time_limit);
    return true;
}

}  // namespace Proto::CALL_RESPONSE
