/*
 * Converts a member action between record and JSON frame; every field but the target list is left
 * out when unset, so a reader depends on a fresh record's defaults.
 */
#include "proto/CmdMemberAction.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/MediaCommandHelpers.h"

namespace Proto::MEMBER_ACTION {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.BeginArray(IDS);
        for (const int64_t id : ids) w.Element(id);
        w.EndArray();
        w.OptNumber(ACTION, action);
        w.OptNumber(RESULT, result);
        w.OptNumber(ACTOR_ID, actor_id);
        w.OptText(ACTOR_NAME, actor_name);
        w.OptNumber(GRANTS, grants);
    });
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const JsonObject& body = ToObject(FrameBody(doc, NAME));
    // Targets are appended: a record already holding 7 that reads [9] ends with 7, 9 and
    // FirstTarget still gives 7, so parse into a fresh record.
    MediaCmd::AppendUserIds(At(body, IDS), ids);
    Read<uint32_t>(body, ACTION, action);
    Read<uint32_t>(body, RESULT, result);
    Read(body, ACTOR_ID, actor_id);
    Read(body, ACTOR_NAME, actor_name);
    Read(body, GRANTS, grants);
    return true;
}

}  // namespace Proto::MEMBER_ACTION
