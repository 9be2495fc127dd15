#pragma once

#include <functional>
#include <string>

#include "rtc/Global.h"

namespace rtc {

// What every channel of a peer connection offers: open and close, sending, and the callbacks
// for opening, closing and received messages. A media track is the channel this layer has.
// Implementations that are final (Track) are called directly through their own type, so the
// per-packet calls pay no virtual dispatch there; code that only holds a channel goes through
// this interface.
class Channel {
public:
    virtual ~Channel() = default;

    virtual void close() = 0;
    // False when the channel is not open or the message was refused.
    virtual bool send(message_variant data) = 0;
    virtual bool send(const byte* data, size_t size) = 0;

    virtual bool isOpen() const = 0;
    virtual bool isClosed() const = 0;

    // Installing onOpen on an open channel calls it at once.
    virtual void onOpen(std::function<void()> callback) = 0;
    virtual void onClosed(std::function<void()> callback) = 0;
    virtual void onMessage(std::function<void(message_variant data)> callback) = 0;
    virtual void onMessage(std::function<void(binary data)> binaryCallback,
                           std::function<void(std::string data)> stringCallback) = 0;

protected:
    Channel() = default;
    Channel(const Channel&) = default;
    Channel& operator=(const Channel&) = default;
};

}  // namespace rtc
