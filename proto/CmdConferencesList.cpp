/*
 * Writes conference records as a frame whose body is the list itself, and reads them back onto the
 * end of conference_list.
 */
#include "proto/CmdConferencesList.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CONFERENCES_LIST {

std::string Command::Serialize() const { return JsonWriter::RecordListFrame(NAME, conference_list); }

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    AppendRecords(FrameBody(doc, NAME), conference_list);
    return true;
}

}  // namespace Proto::CONFERENCES_LIST
