#include "proto/CmdWantSpeak.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/MediaCommandHelpers.h"

namespace Proto::WANT_SPEAK {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginFrame(NAME);
    w.Number(USER_ID, user_id);
    w.Text(USER_NAME, user_name);
    w.Bit(IS_SPEAK, is_speak);
    if (raised_hand_given) w.Bit(RAISED_HAND, raised_hand);
    w.EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const JsonObject* body = MediaCmd::BodyObject(FrameBody(doc, NAME));
    if (body == nullptr) return true;
    Read(*body, USER_ID, user_id);
    Read(*body, USER_NAME, user_name);
    // Flags are signed 8-bit numbers here: -1 counts as set, 256 as clear.
    Read<int8_t>(*body, IS_SPEAK, is_speak);
    if (Read<int8_t>(*body, RAISED_HAND, raised_hand)) raised_hand_given = true;
    return true;
}

}  // namespace Proto::WANT_SPEAK
