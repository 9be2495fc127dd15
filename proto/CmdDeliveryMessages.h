#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/CommandType.h"
#include "proto/Message.h"

// "delivery_messages", both directions: a batch of chat messages and events. Also the answer
// to "load_messages", and the body of the administration API's send-message request.
namespace Proto::DELIVERY_MESSAGES {

// The second member of a paged history answer, "history_page".
struct HistoryPage {
    std::string chat_key;  // "dm:<contact id>" or "conf:<conference tag>"
    uint64_t count = 0;    // messages in this frame
    bool has_more = false;
    std::string request_id;  // the request's "request_id", written also when empty
    uint64_t total_count = 0;

    bool operator==(const HistoryPage&) const = default;
};

struct Command {
    std::vector<Message> message_list;

    Command() = default;
    explicit Command(const std::vector<Message>& messages) : message_list(messages) {}
    explicit Command(const Message& message) : message_list{message} {}

    // {"delivery_messages":[M,...]}.
    std::string Serialize() const;
    // The same frame with ,"history_page":{...} before the final "}": the page object is the
    // JSON library's compact text, keys in ascending order (chat_key, count, has_more,
    // request_id, total_count); invalid UTF-8 in its texts becomes U+FFFD.
    std::string SerializePaged(const HistoryPage& page) const;
    // Walks the value (array, object's member values, nothing for null, a lone value as one
    // element); every element must be an object holding "guid". Messages are appended.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::DELIVERY_MESSAGES
