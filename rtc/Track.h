#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "rtc/Channel.h"
#include "rtc/Description.h"
#include "rtc/MediaHandler.h"
#include "rtc/Message.h"

namespace rtc {

namespace impl {
// What a track needs of its peer connection: protect and send one packet.
class TrackTransport {
public:
    virtual ~TrackTransport() = default;
    virtual bool sendMedia(const message_ptr& message) = 0;
    // The same for a packet the caller keeps. A transport that can protect from the caller's
    // buffer overrides it; this form wraps the packet in a message.
    virtual bool sendPacket(const byte* data, size_t size);
};
}  // namespace impl

// One media section of a peer connection. Opens when DTLS-SRTP is up; then `send` protects
// and sends finished RTP packets, and `onMessage` receives the decrypted RTP and RTCP that is
// left after the media-handler chain. Callbacks run on the layer's thread (receive, open) or
// on the caller's thread; they may run concurrently. The calls Channel declares implement it
// (pure there, so a changed signature here fails to compile); being final, calls through a
// Track are direct.
class Track final : public Channel, public std::enable_shared_from_this<Track> {
public:
    Track(Description::Media description, std::weak_ptr<impl::TrackTransport> transport);
    ~Track();

    std::string mid() const;
    Description::Direction direction() const;
    Description::Media description() const;

    // Installing onOpen on an open track calls it at once.
    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onMessage(std::function<void(message_variant data)> callback);
    void onMessage(std::function<void(binary data)> binaryCallback,
                   std::function<void(std::string data)> stringCallback);

    // Runs the outgoing chain, then protects and sends; false when the track is not open or
    // the packet was refused (not RTP/RTCP, too large). The form over bytes allocates nothing
    // while every handler of the chain takes the packet in place (see outgoingInPlace).
    bool send(message_variant data);
    bool send(const byte* data, size_t size);
    // The same for an RTP packet whose header the caller has read (`rtp`: what
    // Common::RtpHeader::Parse gives for these bytes): the handlers get it instead of reading
    // the header again.
    bool send(const byte* data, size_t size, const Common::RtpHeader& rtp);

    bool isOpen() const;
    bool isClosed() const;
    void close();

    // Asks the handler chain to request a keyframe (PLI); false when no handler can.
    bool requestKeyframe();
    bool requestBitrate(unsigned int bitrate);

    void setMediaHandler(std::shared_ptr<MediaHandler> handler);
    void chainMediaHandler(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> getMediaHandler();

    // Called by the peer connection.
    void setDescription(Description::Media description);
    void open();
    void incoming(message_ptr message);

private:
    bool transportSend(message_ptr message);
    bool transportSend(const byte* data, size_t size);
    bool sendInPlace(const byte* data, size_t size, const Common::RtpHeader* rtp);
    message_callback sendCallback();
    void resetCallbacks();

    mutable std::mutex mutex_;
    Description::Media description_;                  // guarded by mutex_
    std::shared_ptr<MediaHandler> handler_;           // guarded by mutex_
    std::function<void()> onOpen_;                    // guarded by mutex_
    std::function<void()> onClosed_;                  // guarded by mutex_
    std::function<void(message_variant)> onMessage_;  // guarded by mutex_
    const std::weak_ptr<impl::TrackTransport> transport_;
    // What handlers on the send path get as `send`: made once, called only while the track
    // runs its chain.
    const message_callback directSend_;
    std::atomic<bool> open_{false};
    std::atomic<bool> closed_{false};
};

}  // namespace rtc
