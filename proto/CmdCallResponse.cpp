/*
 * Converts a call's answer to and from one JSON frame, each direction listing its members in a
 * callback that the shared frame helper gets.
 */
#include "proto/CmdCallResponse.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CALL_RESPONSE {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.Number(ID, id);
        w.Number(CONNECTION_ID, connection_id);
        // NAME_ is the key "name" inside the body, while NAME is the name of the frame itself.
        w.Text(NAME_, name);
        w.Number(TYPE, type);
        w.Number(TIME_LIMIT, time_limit);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
        Read(body, ID, id);
        Read(body, CONNECTION_ID, connection_id);
        Read(body, NAME_, name);
        Read<uint32_t>(body, TYPE, type);
        // -1 reads as its bit pattern, 18446744073709551615.
        Read(body, TIME_LIMIT, time_limit);
    });
}

}  // namespace Proto::CALL_RESPONSE
