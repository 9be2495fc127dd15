/*
 * Writes and reads the outcome of a registration or profile change, using the same six keys both
 * ways.
 */
#include "proto/CmdUserUpdateResponse.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::USER_UPDATE_RESPONSE {

Command::Command(USER_UPDATE_REQUEST::Action action, Result result, int64_t user_id,
                 std::string_view message)
    : action(action), result(result), user_id(user_id), message(message) {}

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.Number(ACTION, action);
        w.Number(RESULT, result);
        // The third argument is the value that means "none": with -1 there, a user id of 0 is
        // still written.
        w.OptNumber(USER_ID, user_id, -1);
        w.OptText(MESSAGE, message);
        w.OptText(ACCESS_TOKEN, access_token);
        w.OptText(REFRESH_TOKEN, refresh_token);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
        Read<uint32_t>(body, ACTION, action);
        // The number is not compared here with the enumerators of Result, so a switch on it should
        // have a default branch.
        Read<uint32_t>(body, RESULT, result);
        Read(body, USER_ID, user_id);
        Read(body, MESSAGE, message);
        Read(body, ACCESS_TOKEN, access_token);
        Read(body, REFRESH_TOKEN, refresh_token);
    });
}

}  // namespace Proto::USER_UPDATE_RESPONSE
