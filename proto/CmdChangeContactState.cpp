/*
 * Converts one user's presence change to and from a JSON frame, leaving out a time that is not
 * set.
 */
#include "proto/CmdChangeContactState.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CHANGE_CONTACT_STATE {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.Number(ID, id);
        w.Number(STATE, state);
        // The test is for above 0, not for unequal to 0, so -5 is left out too.
        if (last_seen > 0) w.Number(LAST_SEEN, last_seen);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
        Read(body, ID, id);
        Read<uint32_t>(body, STATE, state);
        Read(body, LAST_SEEN, last_seen);
    });
}

}  // namespace Proto::CHANGE_CONTACT_STATE
