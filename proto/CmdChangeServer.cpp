/*
 * Carries a single url in a JSON frame, with one callback to write it and one to read it back.
 */
#include "proto/CmdChangeServer.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::CHANGE_SERVER {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) { w.Text(URL, url); });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) { Read(body, URL, url); });
}

}  // namespace Proto::CHANGE_SERVER
