/*
 * Supplies the do-nothing defaults of a media handler and the walks over a chain of them. Outgoing
 * messages pass from this handler to the last, incoming ones from the last back to this one, and
 * both walks stop once the message list is empty. Each link to the next handler is read and
 * replaced under its own lock.
 */
#include "rtc/MediaHandler.h"

namespace rtc {

void MediaHandler::incoming(message_vector&, const message_callback&) {}
void MediaHandler::outgoing(message_vector&, const message_callback&) {}
bool MediaHandler::outgoingInPlace(const byte*, size_t, const message_callback&) { return false; }
// Drops the parsed header, so a handler that overrides only outgoingInPlace serves RTP as well.
bool MediaHandler::outgoingRtpInPlace(const byte* data, size_t size, const Common::RtpHeader&,
                                      const message_callback& send) {
    return outgoingInPlace(data, size, send);
}
bool MediaHandler::requestKeyframe(const message_callback&) { return false; }
bool MediaHandler::requestBitrate(unsigned int, const message_callback&) { return false; }

// A handler that already has followers brings them along.
void MediaHandler::addToChain(std::shared_ptr<MediaHandler> handler) {
    last()->setNext(std::move(handler));
}

void MediaHandler::setNext(std::shared_ptr<MediaHandler> handler) {
    std::lock_guard lock(nextMutex_);
    next_ = std::move(handler);
}

std::shared_ptr<MediaHandler> MediaHandler::next() {
    std::lock_guard lock(nextMutex_);
    return next_;
}

std::shared_ptr<const MediaHandler> MediaHandler::next() const {
    std::lock_guard lock(nextMutex_);
    return next_;
}

std::shared_ptr<MediaHandler> MediaHandler::last() {
    // Needs the handler to be owned by a shared_ptr, as do the chain walks below.
    std::shared_ptr<MediaHandler> cur = shared_from_this();
    // A chain is short; the bound only guards against a handler chained to itself.
    for (int i = 0; i < 64; ++i) {
        auto n = cur->next();
        if (!n) break;
        cur = std::move(n);
    }
    return cur;
}

void MediaHandler::incomingChain(message_vector& messages, const message_callback& send) {
    // Incoming runs last to first: collect the chain, then walk it backwards.
    std::vector<std::shared_ptr<MediaHandler>> chain;
    // The shared pointers keep every collected handler alive even if the chain is changed
    // meanwhile.
    for (auto cur = shared_from_this(); cur && chain.size() < 64; cur = cur->next())
        chain.push_back(cur);
    for (auto it = chain.rbegin(); it != chain.rend() && !messages.empty(); ++it)
        (*it)->incoming(messages, send);
}

void MediaHandler::outgoingChain(message_vector& messages, const message_callback& send) {
    int depth = 0;
    for (auto cur = shared_from_this(); cur && depth < 64 && !messages.empty();
         cur = cur->next(), ++depth)
        cur->outgoing(messages, send);
}

bool MediaHandler::requestKeyframeChain(const message_callback& send) {
    bool done = false;
    int depth = 0;
    // The request stands left of ||, so later handlers are still asked after one has returned
    // true.
    for (auto cur = shared_from_this(); cur && depth < 64; cur = cur->next(), ++depth)
        done = cur->requestKeyframe(send) || done;
    return done;
}

}  // namespace rtc
