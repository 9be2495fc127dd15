#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "rtc/Global.h"

namespace rtc {

// One RTP or RTCP packet on its way through a track's media-handler chain.
struct Message : binary {
    enum Type { Binary, String, Control };
    Message() = default;
    Message(size_t size, Type t = Binary) : binary(size), type(t) {}
    Message(binary data, Type t = Binary) : binary(std::move(data)), type(t) {}
    Type type = Binary;
};

using message_ptr = std::shared_ptr<Message>;
using message_vector = std::vector<message_ptr>;
// Sends one finished packet straight to the transport (protect and send), bypassing the rest
// of the outgoing chain. Handlers use it for RTCP they generate and for retransmissions.
using message_callback = std::function<void(message_ptr)>;

inline message_ptr make_message(const byte* data, size_t size) {
    return std::make_shared<Message>(binary(data, data + size));
}
inline message_ptr make_message(binary data) { return std::make_shared<Message>(std::move(data)); }

}  // namespace rtc
