/*
 * Writes the blobs as one list frame and reads them back; a syntax error returns before the list
 * is touched, so blobs already held stay.
 */
#include "proto/CmdDeliveryBlobs.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::DELIVERY_BLOBS {

std::string Command::Serialize() const { return JsonWriter::RecordListFrame(NAME, blob_list); }

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    AppendRecords(FrameBody(doc, NAME), blob_list);
    return true;
}

}  // namespace Proto::DELIVERY_BLOBS
