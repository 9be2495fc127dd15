/*
 * Carries media packets between an application, a chain of media handlers and the peer
 * connection's transport. Outgoing data passes the chain and ends in transportSend; incoming
 * messages pass the chain, and what is left goes to the message callback. The atomics open_ and
 * closed_ gate the traffic, and closing is final. Callbacks, handler and description sit under
 * mutex_, which is held just long enough to copy or set them, so callbacks and handlers run
 * unlocked and may call back into the track.
 */
#include "rtc/Track.h"

#include "rtc/Global.h"

namespace rtc {

bool impl::TrackTransport::sendPacket(const byte* data, size_t size) {
    return sendMedia(make_message(data, size));
}

// directSend_ captures a bare this, which needs no reference count but holds only while the track
// is alive; sendCallback is the form for handlers that may keep it.
Track::Track(Description::Media description, std::weak_ptr<impl::TrackTransport> transport)
    : description_(std::move(description)),
      transport_(std::move(transport)),
      directSend_([this](message_ptr m) { transportSend(std::move(m)); }) {}

Track::~Track() = default;

std::string Track::mid() const {
    std::lock_guard lock(mutex_);
    return description_.mid();
}

Description::Direction Track::direction() const {
    std::lock_guard lock(mutex_);
    return description_.direction();
}

Description::Media Track::description() const {
    std::lock_guard lock(mutex_);
    return description_;
}

void Track::setDescription(Description::Media description) {
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
}

void Track::onOpen(std::function<void()> callback) {
    bool openNow = false;
    {
        // Decided under the lock that open() also takes: the callback runs exactly once.
        std::lock_guard lock(mutex_);
        onOpen_ = callback;
        openNow = open_ && !closed_;
    }
    // Called after the lock is released, so the callback may send or install other callbacks;
    // mutex_ is not recursive and would deadlock.
    if (callback && openNow) callback();
}

void Track::onClosed(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    onClosed_ = std::move(callback);
}

void Track::onMessage(std::function<void(message_variant)> callback) {
    std::lock_guard lock(mutex_);
    onMessage_ = std::move(callback);
}

void Track::onMessage(std::function<void(binary)> binaryCallback,
                      std::function<void(std::string)> stringCallback) {
    // Both parts live in one callable, so this overload replaces a callback set through the other
    // one. An empty part drops its kind of message.
    onMessage([b = std::move(binaryCallback), s = std::move(stringCallback)](message_variant m) {
        if (auto* data = std::get_if<binary>(&m)) {
            if (b) b(std::move(*data));
        } else if (s) {
            s(std::move(std::get<std::string>(m)));
        }
    });
}

bool Track::isOpen() const { return open_ && !closed_; }
bool Track::isClosed() const { return closed_; }

void Track::open() {
    std::function<void()> cb;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || open_) return;
        open_ = true;
        cb = onOpen_;
    }
    if (cb) cb();
}

void Track::close() {
    // exchange lets just one of several concurrent callers go on, so close calls onClosed_ at most
    // once.
    if (closed_.exchange(true)) return;
    open_ = false;
    std::function<void()> cb;
    {
        std::lock_guard lock(mutex_);
        cb = onClosed_;
    }
    if (cb) cb();
    // Must follow the copy of onClosed_ above, or the closing callback would be lost.
    resetCallbacks();
}

void Track::resetCallbacks() {
    // Dropping the callbacks breaks reference cycles through captured owners.
    std::lock_guard lock(mutex_);
    onOpen_ = nullptr;
    onClosed_ = nullptr;
    onMessage_ = nullptr;
}

bool Track::transportSend(message_ptr message) {
    auto transport = transport_.lock();
    return transport && isOpen() && transport->sendMedia(message);
}

bool Track::transportSend(const byte* data, size_t size) {
    auto transport = transport_.lock();
    return transport && isOpen() && transport->sendPacket(data, size);
}

message_callback Track::sendCallback() {
    // Weak, so a handler that keeps this callback does not keep the track alive; once the track is
    // gone the call does nothing.
    std::weak_ptr<Track> weak = weak_from_this();
    return [weak](message_ptr m) {
        if (auto self = weak.lock()) self->transportSend(std::move(m));
    };
}

bool Track::send(message_variant data) {
    if (!isOpen()) return false;
    auto* bytes = std::get_if<binary>(&data);
    // A text message and an empty one are refused before a handler sees them.
    if (!bytes || bytes->empty()) return false;
    message_vector messages{make_message(std::move(*bytes))};
    std::shared_ptr<MediaHandler> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (handler) handler->outgoingChain(messages, sendCallback());
    bool ok = !messages.empty();
    // The send stands before ok, so a failure does not stop the messages after it: results of
    // true, false, true mean three sends and a return of false.
    for (auto& m : messages) ok = transportSend(m) && ok;
    return ok;
}

bool Track::send(const byte* data, size_t size) { return sendInPlace(data, size, nullptr); }

bool Track::send(const byte* data, size_t size, const Common::RtpHeader& rtp) {
    return sendInPlace(data, size, &rtp);
}

// Walks the chain, offering the caller's bytes to each handler and making no message while they
// are accepted. Say there are three handlers and the second refuses: it and the third get a
// message through outgoingChain, while the first, already run, is not run again.
bool Track::sendInPlace(const byte* data, size_t size, const Common::RtpHeader* rtp) {
    if (!data || size == 0 || !isOpen()) return false;
    std::shared_ptr<MediaHandler> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    int depth = 0;
    for (auto cur = std::move(handler); cur && depth < 64; cur = cur->next(), ++depth) {
        if (rtp ? cur->outgoingRtpInPlace(data, size, *rtp, directSend_)
                : cur->outgoingInPlace(data, size, directSend_))
            continue;
        // This handler needs a message: it and the rest of the chain get one.
        message_vector messages{make_message(data, size)};
        cur->outgoingChain(messages, directSend_);
        bool ok = !messages.empty();
        for (auto& m : messages) ok = transportSend(m) && ok;
        return ok;
    }
    return transportSend(data, size);
}

void Track::incoming(message_ptr message) {
    if (!message || closed_) return;
    message_vector messages{std::move(message)};
    std::shared_ptr<MediaHandler> handler;
    std::function<void(message_variant)> cb;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (handler) handler->incomingChain(messages, sendCallback());
    {
        // Read after the chain has run, so a callback replaced meanwhile, or dropped by close, is
        // not called.
        std::lock_guard lock(mutex_);
        cb = onMessage_;
    }
    if (!cb) return;
    for (auto& m : messages)
        if (m) cb(binary(std::move(*m)));
}

bool Track::requestKeyframe() {
    std::shared_ptr<MediaHandler> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    return handler && isOpen() && handler->requestKeyframeChain(sendCallback());
}

bool Track::requestBitrate(unsigned int bitrate) {
    std::shared_ptr<MediaHandler> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    bool done = false;
    // Each handler is asked even after one agreed, as the call stands before done. The bound ends
    // the walk if the chain is linked into a ring.
    for (int i = 0; handler && i < 64; handler = handler->next(), ++i)
        done = handler->requestBitrate(bitrate, sendCallback()) || done;
    return done;
}

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void Track::chainMediaHandler(std::shared_ptr<MediaHandler> handler) {
    std::shared_ptr<MediaHandler> head;
    {
        std::lock_guard lock(mutex_);
        if (!handler_) {
            handler_ = std::move(handler);
            return;
        }
        head = handler_;
    }
    head->addToChain(std::move(handler));
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() {
    std::lock_guard lock(mutex_);
    return handler_;
}

}  // namespace rtc
