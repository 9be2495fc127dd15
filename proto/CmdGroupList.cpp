#include "proto/CmdGroupList.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::GROUP_LIST {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginListFrame(NAME);
    for (const Group& g : group_list) w.Element(g);
    w.EndListFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const nlohmann::json& list = FrameBody(doc, NAME);
    if (list.is_array()) group_list.reserve(group_list.size() + list.size());
    ForEachElement(list, [this](const nlohmann::json& e) {
        Group group;
        if (group.Parse(ToObject(e))) group_list.push_back(std::move(group));
    });
    return true;
}

}  // namespace Proto::GROUP_LIST
