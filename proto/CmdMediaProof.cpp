/*
 * Turns the record into its JSON frame and back; writer and reader share the three key constants
 * from the header, so a renamed key changes both together.
 */
#include "proto/CmdMediaProof.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::MEDIA_PROOF {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.Number(SSRC, ssrc);
        w.Number(PORT, port);
        w.Text(NONCE, nonce);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
        Read(body, SSRC, ssrc);
        Read(body, PORT, port);
        Read(body, NONCE, nonce);
    });
}

}  // namespace Proto::MEDIA_PROOF
