#include "transport/LocalEndpoints.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "transport/LocalEndpoint.h"

namespace Transport {

namespace {

uint64_t Key(in_addr_t host, in_port_t port) { return (uint64_t{host} << 16) | port; }

// The IPv4 address a destination names: IPv4, or IPv4-mapped IPv6 (what a dual-stack socket
// learns from an IPv4 peer). False for anything else.
bool AsIPv4(const Address& to, sockaddr_in& out) {
    if (to.type == Address::IPv4) {
        out = to.ipv4;
        return true;
    }
    if (to.type == Address::IPv6 && IN6_IS_ADDR_V4MAPPED(&to.ipv6.sin6_addr)) {
        out = sockaddr_in{};
        out.sin_family = AF_INET;
        out.sin_port = to.ipv6.sin6_port;
        std::memcpy(&out.sin_addr, to.ipv6.sin6_addr.s6_addr + 12, 4);
        return true;
    }
    return false;
}

struct Table {
    std::mutex mutex;
    std::unordered_map<uint64_t, std::weak_ptr<LocalEndpoint>> endpoints;  // guarded by mutex
};

// Never destroyed: sockets closed by static destructors at exit still unregister safely.
Table& GetTable() {
    static Table* table = new Table;
    return *table;
}

}  // namespace

void LocalEndpoints::Register(const std::shared_ptr<LocalEndpoint>& endpoint) {
    if (!endpoint) return;
    const sockaddr_in& local = endpoint->local();
    Table& table = GetTable();
    std::lock_guard lock(table.mutex);
    table.endpoints[Key(local.sin_addr.s_addr, local.sin_port)] = endpoint;
}

void LocalEndpoints::Unregister(const LocalEndpoint& endpoint) {
    const sockaddr_in& local = endpoint.local();
    Table& table = GetTable();
    std::lock_guard lock(table.mutex);
    auto it = table.endpoints.find(Key(local.sin_addr.s_addr, local.sin_port));
    if (it == table.endpoints.end()) return;
    const auto listed = it->second.lock();
    if (!listed || listed.get() == &endpoint) table.endpoints.erase(it);
}

std::shared_ptr<LocalEndpoint> LocalEndpoints::Find(const Address& to, uint16_t fromPort) {
    sockaddr_in dest{};
    if (!AsIPv4(to, dest) || (ntohl(dest.sin_addr.s_addr) >> 24) != 127 || fromPort == 0) {
        return nullptr;
    }
    std::shared_ptr<LocalEndpoint> endpoint;
    {
        Table& table = GetTable();
        std::lock_guard lock(table.mutex);
        auto it = table.endpoints.find(Key(dest.sin_addr.s_addr, dest.sin_port));
        if (it == table.endpoints.end()) return nullptr;
        endpoint = it->second.lock();
    }
    // Datagrams to a loopback address leave from 127.0.0.1; a socket connected elsewhere would
    // never hear them.
    if (!endpoint || !endpoint->IsOpen() ||
        endpoint->peer().sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
        endpoint->peer().sin_port != htons(fromPort)) {
        return nullptr;
    }
    return endpoint;
}

}  // namespace Transport
