/*
 * Writes the asked guids as a JSON list of texts and appends those of a received frame to the ones
 * already held.
 */
#include "proto/CmdLoadBlobs.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::LOAD_BLOBS {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginListFrame(NAME);
    for (const std::string& guid : guid_list) w.Element(std::string_view(guid));
    w.EndListFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const nlohmann::json& list = FrameBody(doc, NAME);
    // Only an array's size is used for the reserve: 2 held and 3 received reserve 5; other shapes
    // simply grow the list.
    if (list.is_array()) guid_list.reserve(guid_list.size() + list.size());
    ForEachElement(list, [this](const nlohmann::json& e) { guid_list.push_back(ToText(e)); });
    return true;
}

}  // namespace Proto::LOAD_BLOBS
