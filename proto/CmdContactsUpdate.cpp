#include "proto/CmdContactsUpdate.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CONTACTS_UPDATE {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.Number(ACTION, static_cast<uint32_t>(action));
        w.Number(CLIENT_ID, client_id);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
        Read<uint32_t>(body, ACTION, action);
        // A user id: read whole, so that no value outside 1..2^63-1 can turn into a valid id.
        Read(body, CLIENT_ID, client_id);
    });
}

}  // namespace Proto::CONTACTS_UPDATE
