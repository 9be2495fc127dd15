#include "proto/CmdChangeMemberState.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CHANGE_MEMBER_STATE {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginListFrame(NAME);
    for (const Member& m : member_list) w.Element(m);
    w.EndListFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    ForEachElement(FrameBody(doc, NAME), [this](const nlohmann::json& e) {
        Member member;
        if (member.Parse(ToObject(e))) member_list.push_back(std::move(member));
    });
    return true;
}

}  // namespace Proto::CHANGE_MEMBER_STATE
