#include "proto/CmdScheduleConnect.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/MediaCommandHelpers.h"

namespace Proto::SCHEDULE_CONNECT {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginFrame(NAME);
    w.Text(TAG, tag);
    w.Text(NAME_, name);
    w.Number(TIME_LIMIT, time_limit);
    if (decline) w.Bool(DECLINE, true);
    w.EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const JsonObject* body = MediaCmd::BodyObject(FrameBody(doc, NAME));
    if (body == nullptr) return true;
    Read(*body, TAG, tag);
    Read(*body, NAME_, name);
    Read(*body, TIME_LIMIT, time_limit);
    if (const nlohmann::json* v = Find(*body, DECLINE)) decline = ToBool(*v);
    return true;
}

}  // namespace Proto::SCHEDULE_CONNECT
