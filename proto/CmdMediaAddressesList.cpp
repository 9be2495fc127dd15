/*
 * Writes addresses as a list of texts, each passed through a screening step, and appends received
 * ones to those already held.
 */
#include "proto/CmdMediaAddressesList.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"
#include "proto/MediaCommandHelpers.h"

namespace Proto::MEDIA_ADDRESSES_LIST {

std::string Command::Serialize() const {
    std::string out;
    // w writes into the same string as the direct appends below, so opening quote, text and
    // closing quote must keep this order.
    JsonWriter w(out);
    w.BeginListFrame(NAME);
    for (const std::string& address : addresses) {
        // An empty raw element opens the comma-separated slot; the text goes in by hand.
        w.RawElement("\"");
        MediaCmd::AppendScreenedKeepSlash(out, address);
        out.push_back('"');
    }
    w.EndListFrame();
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    ForEachElement(FrameBody(doc, NAME),
                   [this](const nlohmann::json& e) { addresses.push_back(ToText(e)); });
    return true;
}

}  // namespace Proto::MEDIA_ADDRESSES_LIST
