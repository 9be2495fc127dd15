#pragma once

#include <cstdint>
#include <memory>

#include "transport/Address.h"

namespace Transport {

class LocalEndpoint;

// The process-wide table of LocalEndpoints, keyed by the loopback address and port each one is
// bound to. A sender resolves a destination here once, when it learns or changes it, never per
// datagram (the table takes a mutex), and keeps the endpoint it found for as long as it needs it.
class LocalEndpoints {
public:
    // Lists an endpoint under its bound address, in place of whatever was listed there (a port
    // is bound by one socket at a time, so an older entry is a socket that has gone).
    static void Register(const std::shared_ptr<LocalEndpoint>& endpoint);
    // Removes the endpoint's entry if it is still the one listed.
    static void Unregister(const LocalEndpoint& endpoint);
    // The open endpoint that a datagram sent to `to` from a socket bound to the wildcard address
    // and port `fromPort` would reach: bound to `to` (IPv4, or IPv4-mapped IPv6, in 127.0.0.0/8) and
    // connected to 127.0.0.1:fromPort, the source such a datagram carries. Null otherwise,
    // so that the datagram goes through the kernel as before.
    static std::shared_ptr<LocalEndpoint> Find(const Address& to, uint16_t fromPort);
};

}  // namespace Transport
