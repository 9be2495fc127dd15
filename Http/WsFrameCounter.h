#pragma once

#include <cstddef>
#include <cstdint>

// The frames of the messages a WebSocket peer sends, counted from the bytes as they are read
// below the WebSocket stream, before the stream looks at them: frames the stream takes in
// without a word to its reader (an empty continuation frame, a control frame in the middle of a
// message) are pieces of their message too. A message in more than `most` pieces must average
// at least `small` announced payload bytes a piece; one that does not is refused, so that a peer
// cannot keep an I/O thread busy parsing and unmasking tiny frames. Only the frame headers are
// looked at: the cost is one step per frame, not per byte. One connection's reads, on its I/O
// thread.
namespace Http {

class WsFrameCounter {
public:
    WsFrameCounter(std::size_t most, std::size_t small) : most_(most), small_(small) {}

    // Takes the next bytes the peer sent, in order. False once a message has broken the bound
    // (and for every call after: the rest is not looked at).
    bool Take(const void* data, std::size_t size);

    bool Refused() const { return refused_; }
    // The pieces of the message under way (the refused one once refused), and the payload bytes
    // their headers announced.
    std::size_t Pieces() const { return pieces_; }
    std::uint64_t Bytes() const { return bytes_; }

private:
    void OnFrame(std::uint8_t first, std::uint64_t length);

    const std::size_t most_;
    const std::size_t small_;
    std::uint8_t head_[14] = {};  // the header read so far
    std::size_t have_ = 0;
    std::uint64_t remain_ = 0;  // payload bytes of the current frame still to come
    bool in_message_ = false;
    std::size_t pieces_ = 0;
    std::uint64_t bytes_ = 0;
    bool refused_ = false;
};

}  // namespace Http
