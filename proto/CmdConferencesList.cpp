#include "proto/CmdConferencesList.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CONFERENCES_LIST {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginListFrame(NAME);
    for (const Conference& c : conference_list) w.Element(c);
    w.EndListFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    ForEachElement(FrameBody(doc, NAME), [this](const nlohmann::json& e) {
        Conference conference;
        if (conference.Parse(ToObject(e))) conference_list.push_back(std::move(conference));
    });
    return true;
}

}  // namespace Proto::CONFERENCES_LIST
