#include "proto/CmdDeliveryBlobs.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::DELIVERY_BLOBS {

std::string Command::Serialize() const {
    std::string out;
    JsonWriter w(out);
    w.BeginListFrame(NAME);
    for (const Blob& b : blob_list) w.Element(b);
    w.EndListFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    const nlohmann::json& list = FrameBody(doc, NAME);
    if (list.is_array()) blob_list.reserve(blob_list.size() + list.size());
    ForEachElement(list, [this](const nlohmann::json& e) {
        Blob blob;
        if (blob.Parse(ToObject(e))) blob_list.push_back(std::move(blob));
    });
    return true;
}

}  // namespace Proto::DELIVERY_BLOBS
