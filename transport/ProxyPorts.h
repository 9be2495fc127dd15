#pragma once

#include <cstdint>

#include "transport/Address.h"

namespace Transport {

// The local UDP ports from which this process sends datagrams on behalf of clients elsewhere
// (the sockets of WebSocket media). Such a datagram reaches a local receiver from this host's
// loopback address whoever wrote it, so its source says nothing about the client behind it.
//
// Process-wide and thread-safe (one mutex per call). A socket is listed while it is bound: list
// it once it has its port, and take it off before it closes, so that the entry never outlives
// the socket that holds the port.
class ProxyPorts {
public:
    static void Add(uint16_t port);
    static void Remove(uint16_t port);
    // True when `from` is a loopback address (IPv4, or IPv4-mapped IPv6) with a listed port.
    static bool Holds(const Address& from);
};

}  // namespace Transport
