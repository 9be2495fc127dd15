/*
 * Converts a request to join a conference by tag to and from a JSON frame, with its options sent
 * as number flags.
 */
#include "proto/CmdConnectToConferenceRequest.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CONNECT_TO_CONFERENCE_REQUEST {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.Text(TAG, tag);
        w.OptText(JOIN_TOKEN, join_token);
        w.OptFlag(CONNECT_MEMBERS, connect_members);
        w.OptFlag(HAS_CAMERA, has_camera);
        w.OptFlag(HAS_MICROPHONE, has_microphone);
        w.OptFlag(HAS_DEMONSTRATION, has_demonstration);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
        Read(body, TAG, tag);
        Read(body, JOIN_TOKEN, join_token);
        // The flags go through 8 bits: 256 leaves a low byte of 0 and reads as clear, while 257
        // leaves 1 and reads as set.
        Read(body, CONNECT_MEMBERS, connect_members);
        Read(body, HAS_CAMERA, has_camera);
        Read(body, HAS_MICROPHONE, has_microphone);
        Read(body, HAS_DEMONSTRATION, has_demonstration);
    });
}

}  // namespace Proto::CONNECT_TO_CONFERENCE_REQUEST
