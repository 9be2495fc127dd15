/*
 * Converts a call into a conference between record and JSON frame, without interpreting the
 * connection id or the flags.
 */
#include "proto/CmdSendConnectToConference.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::SEND_CONNECT_TO_CONFERENCE {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.Text(TAG, tag);
        w.Number(CONNECTER_ID, connecter_id);
        w.Number(CONNECTER_CONNECTION_ID, connecter_connection_id);
        // Flags of 0 are left out; a fresh record already holds 0, so nothing is lost on reading.
        w.OptNumber(FLAGS, flags);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
        Read(body, TAG, tag);
        Read(body, CONNECTER_ID, connecter_id);
        Read(body, CONNECTER_CONNECTION_ID, connecter_connection_id);
        Read(body, FLAGS, flags);
    });
}

}  // namespace Proto::SEND_CONNECT_TO_CONFERENCE
