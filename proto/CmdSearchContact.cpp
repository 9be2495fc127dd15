/*
 * Converts a contact query and the optional avatar hashes between record and JSON frame.
 */
#include "proto/CmdSearchContact.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::SEARCH_CONTACT {

std::string Command::Serialize() const {
    return JsonWriter::Frame(NAME, [this](JsonWriter& w) {
        w.Text(QUERY, query);
        if (!avatar_hashes.empty()) WriteAvatarHashes(w, AVATAR_HASHES, avatar_hashes);
    });
}

bool Command::Parse(std::string_view frame) {
    return ParseObjectFrame(NAME, frame, [this](const JsonObject& body) {
        Read(body, QUERY, query);
        // A missing member leaves the map untouched, so it is empty afterwards only if it was
        // empty before.
        if (const nlohmann::json* hashes = Find(body, AVATAR_HASHES)) {
            ReadAvatarHashes(*hashes, avatar_hashes);
        }
    });
}

}  // namespace Proto::SEARCH_CONTACT
