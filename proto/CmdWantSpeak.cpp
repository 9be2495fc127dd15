/*
 * Writes and reads the speak request and the raised hand as one JSON frame.
 */
#include "proto/CmdWantSpeak.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::WANT_SPEAK {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.Number(USER_ID, user_id);
        w.Text(USER_NAME, user_name);
        w.Bit(IS_SPEAK, is_speak);
        if (raised_hand_given) w.Bit(RAISED_HAND, raised_hand);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
        Read(body, USER_ID, user_id);
        Read(body, USER_NAME, user_name);
        // Flags are signed 8-bit numbers here: -1 counts as set, 256 as clear.
        Read<int8_t>(body, IS_SPEAK, is_speak);
        // The flag keeps two frames apart: "raised_hand":0 lowers the hand, while a frame without
        // the key says nothing about it.
        if (Read<int8_t>(body, RAISED_HAND, raised_hand)) raised_hand_given = true;
    });
}

}  // namespace Proto::WANT_SPEAK
