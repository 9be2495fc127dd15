#include "Http/WsFrameCounter.h"

#include <algorithm>
#include <limits>

namespace Http {
namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kOpcode = 0x0f;
constexpr std::uint8_t kMasked = 0x80;
constexpr std::uint8_t kLength = 0x7f;
constexpr std::uint8_t kFirstControl = 0x8;  // opcodes 8 to 15: close, ping, pong, reserved

// The header's whole size, known once its first two bytes are in.
std::size_t HeaderSize(const std::uint8_t* head) {
    const std::uint8_t length = head[1] & kLength;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    return 2 + extended + ((head[1] & kMasked) != 0 ? 4 : 0);
}

std::uint64_t PayloadLength(const std::uint8_t* head) {
    const std::uint8_t length = head[1] & kLength;
    if (length < 126) return length;
    const std::size_t bytes = length == 126 ? 2 : 8;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | head[2 + i];
    return value;
}

}  // namespace

bool WsFrameCounter::Take(const void* data, std::size_t size) {
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (size > 0 && !refused_) {
        if (remain_ > 0) {
            const std::uint64_t skip = std::min<std::uint64_t>(remain_, size);
            remain_ -= skip;
            at += skip;
            size -= static_cast<std::size_t>(skip);
            continue;
        }
        head_[have_++] = *at++;
        --size;
        if (have_ < 2 || have_ < HeaderSize(head_)) continue;
        remain_ = PayloadLength(head_);
        have_ = 0;
        OnFrame(head_[0], remain_);
    }
    return !refused_;
}

void WsFrameCounter::OnFrame(std::uint8_t first, std::uint64_t length) {
    const std::uint8_t opcode = first & kOpcode;
    const bool control = opcode >= kFirstControl;
    if (!control && opcode != 0) {
        // A text or binary frame starts a message.
        in_message_ = true;
        pieces_ = 0;
        bytes_ = 0;
    }
    // Control frames between messages, and a continuation with no message (which the stream
    // refuses itself), belong to no message.
    if (!in_message_) return;
    ++pieces_;
    if (!control) {
        bytes_ = length > std::numeric_limits<std::uint64_t>::max() - bytes_
                     ? std::numeric_limits<std::uint64_t>::max()
                     : bytes_ + length;
    }
    if (pieces_ > most_ && bytes_ / small_ < pieces_) {
        refused_ = true;
        return;
    }
    if (!control && (first & kFin) != 0) in_message_ = false;
}

}  // namespace Http
