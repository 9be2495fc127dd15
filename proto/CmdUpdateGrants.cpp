/*
 * Converts the grants value between record and JSON frame; both directions treat it as one plain
 * number and never look at its meaning.
 */
#include "proto/CmdUpdateGrants.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::UPDATE_GRANTS {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) { w.Number(GRANTS, grants); });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(
        NAME, frame, [this](const JsonObject& body) { Read<uint32_t>(body, GRANTS, grants); });
}

}  // namespace Proto::UPDATE_GRANTS
