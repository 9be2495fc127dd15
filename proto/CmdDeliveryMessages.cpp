/*
 * Writes a message batch as one list frame, optionally with a page description after it, and reads
 * batches back. The paged form extends the plain frame's text, so both carry the same message
 * list. Reading takes only that list.
 */
#include "proto/CmdDeliveryMessages.h"

#include "proto/JsonReader.h"
#include "proto/JsonWriter.h"

namespace Proto::DELIVERY_MESSAGES {

namespace {
constexpr std::string_view HISTORY_PAGE = "history_page";
}  // namespace

std::string Command::Serialize() const { return JsonWriter::RecordListFrame(NAME, message_list); }

std::string Command::SerializePaged(const HistoryPage& page) const {
    const nlohmann::json object = {{"chat_key", page.chat_key},
                                   {"count", page.count},
                                   {"has_more", page.has_more},
                                   {"request_id", page.request_id},
                                   {"total_count", page.total_count}};
    // Needs Serialize to end exactly in "}": {"delivery_messages":[]} is reopened here, extended
    // and closed again.
    std::string out = Serialize();
    out.pop_back();  // the frame's closing "}"
    out.push_back(',');
    QuotAppend(out, HISTORY_PAGE);
    out.push_back(':');
    // Without the replace handler, dump throws on invalid UTF-8 in chat_key or request_id.
    out.append(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    out.push_back('}');
    return out;
}

bool Command::Parse(std::string_view frame) {
    nlohmann::json doc;
    if (!ParseFrame(NAME, frame, doc)) return false;
    AppendRecords(FrameBody(doc, NAME), message_list);
    return true;
}

}  // namespace Proto::DELIVERY_MESSAGES
