/*
 * Turns a record with one text into a JSON frame and back, using the same TAG key in both
 * directions so they agree.
 */
#include "proto/CmdCreateTempConference.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CREATE_TEMP_CONFERENCE {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) { w.Text(TAG, tag); });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) { Read(body, TAG, tag); });
}

}  // namespace Proto::CREATE_TEMP_CONFERENCE
