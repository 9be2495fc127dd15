/*
 * Checks which sender addresses count as proxies: the port has to be listed and the host has to be
 * loopback in IPv4, IPv6 or mapped form. The list is reached through static calls, so a test has
 * to take out what it adds.
 */
#include "transport/ProxyPorts.h"

#include <gtest/gtest.h>

namespace {

using Transport::Address;
using Transport::ProxyPorts;

TEST(ProxyPortsTest, OnlyLoopbackSourcesOfListedPortsAreProxies) {
    constexpr uint16_t kListed = 40001;
    ProxyPorts::Add(kListed);
    struct Case {
        const char* name;
        Address from;
        bool proxy;
    };
    const Case cases[] = {
        {"loopback, listed port", Address("127.0.0.1", kListed), true},
        {"another loopback address", Address("127.0.0.2", kListed), true},
        {"mapped loopback (a dual-stack socket)", Address("::ffff:127.0.0.1", kListed), true},
        {"IPv6 loopback", Address("::1", kListed), true},
        {"loopback, other port", Address("127.0.0.1", kListed + 1), false},
        {"another host, listed port", Address("192.0.2.7", kListed), false},
        {"mapped other host", Address("::ffff:192.0.2.7", kListed), false},
        {"no address", Address(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProxyPorts::Holds(c.from), c.proxy);
    }
    // The address checked next was accepted in the first case, so the refusal can come only from
    // the removal.
    ProxyPorts::Remove(kListed);
    EXPECT_FALSE(ProxyPorts::Holds(Address("127.0.0.1", kListed)));
}

}  // namespace
