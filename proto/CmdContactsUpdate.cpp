#include "proto/CmdContactsUpdate.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CONTACTS_UPDATE {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter(out)
        .BeginFrame(NAME)
        .Number(ACTION, static_cast<uint32_t>(action))
        .Number(CLIENT_ID, client_id)
        .EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const JsonObject* o = AsObject(FrameBody(doc, NAME));
    if (o == nullptr) return true;
    Read<uint32_t>(*o, ACTION, action);
    // A user id: read whole, so that no value outside 1..2^63-1 can turn into a valid id.
    Read(*o, CLIENT_ID, client_id);
    return true;
}

}  // namespace Proto::CONTACTS_UPDATE
