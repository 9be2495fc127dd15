/*
 * Keeps a process-wide set of ports under one mutex and answers whether a source address is
 * loopback with a listed port. Add and Remove maintain the set; their port must use the same byte
 * order as Address::getPort, which Holds looks up.
 */
#include "transport/ProxyPorts.h"

#include <arpa/inet.h>

#include <mutex>
#include <unordered_set>

namespace Transport {

namespace {

struct Table {
    std::mutex mutex;
    // A set, not a count: after adding a port twice, one Remove takes it off.
    std::unordered_set<uint16_t> ports;  // guarded by mutex
};

// Never destroyed: sockets closed by static destructors at exit still take their ports off.
Table& GetTable() {
    static Table* table = new Table;
    return *table;
}

bool IsLoopback(const Address& a) {
    if (a.type == Address::IPv4) return (ntohl(a.ipv4.sin_addr.s_addr) >> 24) == 127;
    if (a.type != Address::IPv6) return false;
    const in6_addr& h = a.ipv6.sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&h) || (IN6_IS_ADDR_V4MAPPED(&h) && h.s6_addr[12] == 127);
}

}  // namespace

void ProxyPorts::Add(uint16_t port) {
    if (port == 0) return;
    Table& table = GetTable();
    std::lock_guard lock(table.mutex);
    table.ports.insert(port);
}

void ProxyPorts::Remove(uint16_t port) {
    Table& table = GetTable();
    std::lock_guard lock(table.mutex);
    table.ports.erase(port);
}

bool ProxyPorts::Holds(const Address& from) {
    // Tested before the lock, so datagrams from other hosts never touch the mutex.
    if (!IsLoopback(from)) return false;
    const uint16_t port = from.getPort();
    Table& table = GetTable();
    std::lock_guard lock(table.mutex);
    return table.ports.count(port) != 0;
}

}  // namespace Transport
