#include "proto/CmdChangeServer.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CHANGE_SERVER {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter(out).BeginFrame(NAME).Text(URL, url).EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    if (const JsonObject* o = AsObject(FrameBody(doc, NAME))) Read(*o, URL, url);
    return true;
}

}  // namespace Proto::CHANGE_SERVER
