#pragma once

#include <memory>
#include <mutex>

#include "rtc/Message.h"

namespace Common {
struct RtpHeader;
}

namespace rtc {

// One link of a track's media-handler chain. Outgoing packets run from the first handler to
// the last before they are protected and sent; incoming packets (after unprotect) run from the
// last to the first before the track's message callback sees what is left. Handlers are called
// on any thread (sends on the sender's thread, receives on the layer's thread), so each one
// guards its own state.
class MediaHandler : public std::enable_shared_from_this<MediaHandler> {
public:
    virtual ~MediaHandler() = default;

    // May drop, change or add packets in `messages`; may send packets of its own with `send`.
    virtual void incoming(message_vector& messages, const message_callback& send);
    virtual void outgoing(message_vector& messages, const message_callback& send);
    // The allocation-free form of `outgoing` for one finished packet a track sends: the handler
    // may read the packet and copy it into storage of its own, but neither change nor keep it;
    // it may send packets of its own with `send` (valid during the call only). False when the
    // handler must see the packet as a message: the track then runs `outgoing` of this handler
    // and of the rest of the chain. The default is false, so that a handler overriding only
    // `outgoing` keeps working; one that has no outgoing work returns true.
    virtual bool outgoingInPlace(const byte* data, size_t size, const message_callback& send);
    // The same for an RTP packet whose header the sender has read already: `rtp` is what
    // Common::RtpHeader::Parse gives for the packet, so a handler need not read it again. The
    // default calls `outgoingInPlace`.
    virtual bool outgoingRtpInPlace(const byte* data, size_t size, const Common::RtpHeader& rtp,
                                    const message_callback& send);
    // Sends a keyframe request for the stream this handler receives; false when it cannot.
    virtual bool requestKeyframe(const message_callback& send);
    // Asks the remote sender for at most `bitrate` bit/s; false when the handler cannot.
    virtual bool requestBitrate(unsigned int bitrate, const message_callback& send);

    // Appends `handler` at the end of this chain.
    void addToChain(std::shared_ptr<MediaHandler> handler);
    void setNext(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> next();
    std::shared_ptr<const MediaHandler> next() const;
    std::shared_ptr<MediaHandler> last();

    // Walks the whole chain from this handler: the forms a track calls.
    void incomingChain(message_vector& messages, const message_callback& send);
    void outgoingChain(message_vector& messages, const message_callback& send);
    bool requestKeyframeChain(const message_callback& send);

private:
    mutable std::mutex nextMutex_;
    std::shared_ptr<MediaHandler> next_;  // guarded by nextMutex_
};

}  // namespace rtc
