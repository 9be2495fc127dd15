#include "proto/CmdSearchContact.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::SEARCH_CONTACT {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginFrame(NAME).Text(QUERY, query);
    if (!avatar_hashes.empty()) WriteAvatarHashes(w, AVATAR_HASHES, avatar_hashes);
    w.EndFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const JsonObject* o = AsObject(FrameBody(doc, NAME));
    if (o == nullptr) return true;
    Read(*o, QUERY, query);
    if (const nlohmann::json* hashes = Find(*o, AVATAR_HASHES)) {
        ReadAvatarHashes(*hashes, avatar_hashes);
    }
    return true;
}

}  // namespace Proto::SEARCH_CONTACT
