#include "proto/CmdUserUpdateResponse.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::USER_UPDATE_RESPONSE {

Command::Command(USER_UPDATE_REQUEST::Action action, Result result, int64_t user_id,
                 std::string_view message)
    : action(action), result(result), user_id(user_id), message(message) {}

std::string Command::Serialize() const {
    std::string out;
    JsonWriter(out)
        .BeginFrame(NAME)
        .Number(ACTION, action)
        .Number(RESULT, result)
        .OptNumber(USER_ID, user_id, -1)
        .OptText(MESSAGE, message)
        .EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const JsonObject* o = AsObject(FrameBody(doc, NAME));
    if (o == nullptr) return true;
    Read<uint32_t>(*o, ACTION, action);
    Read<uint32_t>(*o, RESULT, result);
    Read(*o, USER_ID, user_id);
    Read(*o, MESSAGE, message);
    return true;
}

}  // namespace Proto::USER_UPDATE_RESPONSE
