/*
 * Writes member records as a frame whose body is the list itself, and reads them back onto the end
 * of member_list.
 */
#include "proto/CmdChangeMemberState.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CHANGE_MEMBER_STATE {

std::string Command::Serialize() const { return JsonWriter::RecordListFrame(NAME, member_list); }

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    AppendRecords(FrameBody(doc, NAME), member_list);
    return true;
}

}  // namespace Proto::CHANGE_MEMBER_STATE
