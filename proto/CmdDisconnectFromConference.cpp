/*
 * Writes a frame with an empty body and, on reading, checks only that the command's key is there.
 */
#include "proto/CmdDisconnectFromConference.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::DISCONNECT_FROM_CONFERENCE {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {

    });
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    // is_object() must come first, since get_ptr gives null for an array or a number.
    return doc.is_object() && Find(*doc.get_ptr<const JsonObject*>(), NAME) != nullptr;
}

}  // namespace Proto::DISCONNECT_FROM_CONFERENCE
