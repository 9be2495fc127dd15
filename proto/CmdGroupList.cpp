/*
 * Writes the groups as one list frame and appends the groups of a received frame; a syntax error
 * returns false before the list changes.
 */
#include "proto/CmdGroupList.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::GROUP_LIST {

std::string Command::Serialize() const { return JsonWriter::RecordListFrame(NAME, group_list); }

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    AppendRecords(FrameBody(doc, NAME), group_list);
    return true;
}

}  // namespace Proto::GROUP_LIST
