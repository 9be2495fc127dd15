// In-process datagram endpoints: which sender finds one, and how closing one ends delivery.
#include "transport/LocalEndpoints.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/HeldCallback.h"
#include "transport/LocalEndpoint.h"

namespace {

using namespace std::chrono_literals;
using Transport::Address;
using Transport::LocalEndpoint;
using Transport::LocalEndpoints;

// Takes numeric hosts only: inet_pton resolves no names, and its result is not checked, so a name
// would leave the address at 0.0.0.0.
sockaddr_in V4(const char* host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

// Ports no socket of the test binds: the table never looks at the kernel.
constexpr uint16_t kPort = 40001;
constexpr uint16_t kSender = 40002;

TEST(LocalEndpointsTest, FoundOnlyWhereADatagramFromTheSenderWouldArrive) {
    auto endpoint = std::make_shared<LocalEndpoint>(V4("127.0.0.1", kPort),
                                                    V4("127.0.0.1", kSender),
                                                    [](const uint8_t*, size_t) {});
    // Differs from the first endpoint in its peer host, 127.0.0.2. Find is given only the sender's
    // port, so the table has to judge the peer's host by itself, and the last row expects no match
    // at port 40011 even though the sender port 40002 agrees.
    auto elsewhere = std::make_shared<LocalEndpoint>(V4("127.0.0.1", kPort + 10),
                                                     V4("127.0.0.2", kSender),
                                                     [](const uint8_t*, size_t) {});
    // Registration goes through static calls, so the entries are not tied to this test's scope and
    // have to be removed before it ends.
    LocalEndpoints::Register(endpoint);
    LocalEndpoints::Register(elsewhere);
    struct Case {
        const char* name;
        Address to;
        uint16_t from;
        // A plain pointer compared by identity; the shared pointers above keep the endpoint alive
        // while the table of cases is in use.
        const LocalEndpoint* found;
    };
    const Case cases[] = {
        {"its address, from its peer", Address("127.0.0.1", kPort), kSender, endpoint.get()},
        {"IPv4-mapped form", Address("::ffff:127.0.0.1", kPort), kSender, endpoint.get()},
        {"from another port", Address("127.0.0.1", kPort), kSender + 1, nullptr},
        {"another port", Address("127.0.0.1", kPort + 1), kSender, nullptr},
        {"another loopback host", Address("127.0.0.3", kPort), kSender, nullptr},
        {"plain IPv6", Address("::1", kPort), kSender, nullptr},
        {"no address", Address(), kSender, nullptr},
        {"connected to a host datagrams never come from", Address("127.0.0.1", kPort + 10),
         kSender, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LocalEndpoints::Find(c.to, c.from).get(), c.found);
    }

    // A closed endpoint is not found; an unregistered one neither.
    elsewhere->Close();
    LocalEndpoints::Unregister(*elsewhere);
    // Has the same address and peer as the first endpoint but is a separate object, so the checks
    // below can tell which of the two the table holds.
    auto replacement = std::make_shared<LocalEndpoint>(V4("127.0.0.1", kPort),
                                                       V4("127.0.0.1", kSender),
                                                       [](const uint8_t*, size_t) {});
    // Closed but still registered: the lookup has to come back null because of the endpoint's
    // state, not because its entry is gone.
    endpoint->Close();
    EXPECT_EQ(LocalEndpoints::Find(Address("127.0.0.1", kPort), kSender), nullptr);
    // A new socket on the port takes the entry; the old one leaving does not remove it.
    LocalEndpoints::Register(replacement);
    // Removal has to match the object and not just the port. Both endpoints use 40001, so removing
    // by port alone would drop the replacement that has just been registered.
    LocalEndpoints::Unregister(*endpoint);
    EXPECT_EQ(LocalEndpoints::Find(Address("127.0.0.1", kPort), kSender), replacement);
    LocalEndpoints::Unregister(*replacement);
    EXPECT_EQ(LocalEndpoints::Find(Address("127.0.0.1", kPort), kSender), nullptr);
}

TEST(LocalEndpointTest, DeliversOnTheCallersThreadUntilClosed) {
    std::vector<uint8_t> got;
    // A default id matches no running thread, so the comparison below fails if the callback never
    // ran.
    std::thread::id thread;
    LocalEndpoint endpoint(V4("127.0.0.1", kPort), V4("127.0.0.1", kSender),
                           [&](const uint8_t* d, size_t n) {
                               got.assign(d, d + n);
                               thread = std::this_thread::get_id();
                           });
    const uint8_t packet[] = {1, 2, 3};
    EXPECT_TRUE(endpoint.Deliver(packet, sizeof packet));
    EXPECT_EQ(got, std::vector<uint8_t>({1, 2, 3}));
    EXPECT_EQ(thread, std::this_thread::get_id());
    endpoint.Close();
    EXPECT_FALSE(endpoint.IsOpen());
    // Emptied first, so that bytes left by the first delivery can't hide whether the refused one
    // reached the callback.
    got.clear();
    EXPECT_FALSE(endpoint.Deliver(packet, sizeof packet));
    EXPECT_TRUE(got.empty());
}

// A callback that throws costs its datagram only: the delivery is over, so Close does not wait
// for it, and the next datagram is delivered.
TEST(LocalEndpointTest, ACallbackThatThrowsEndsItsDeliveryOnly) {
    int calls = 0;
    LocalEndpoint endpoint(V4("127.0.0.1", kPort), V4("127.0.0.1", kSender),
                           [&](const uint8_t*, size_t) {
                               // The count goes up before the throw, so call 1 throws and call 2
                               // returns normally, leaving the total at 2.
                               if (++calls == 1) throw std::runtime_error("first");
                           });
    const uint8_t packet[] = {1};
    // True means the datagram was handed to the callback, not that the callback succeeded: this
    // first delivery throws inside and still reports true.
    EXPECT_TRUE(endpoint.Deliver(packet, 1));
    EXPECT_TRUE(endpoint.Deliver(packet, 1));
    EXPECT_EQ(calls, 2);
    endpoint.Close();  // returns: no delivery is left counted
}

TEST(LocalEndpointTest, CloseWaitsForADeliveryOnAnotherThread) {
    // Declared before the endpoint, whose callback refers to it, so it is destroyed after the
    // endpoint.
    mvtest::HeldCallback held;
    LocalEndpoint endpoint(V4("127.0.0.1", kPort), V4("127.0.0.1", kSender),
                           [&](const uint8_t*, size_t) { held.Enter(); });
    const uint8_t packet[] = {1};
    // Delivery and Close are passed as two separate actions because they have to overlap: Close
    // must be under way while the callback is still held inside the delivery.
    held.ExpectStopWaits([&] { endpoint.Deliver(packet, 1); }, [&] { endpoint.Close(); },
                         "Close");
    EXPECT_FALSE(endpoint.Deliver(packet, 1));
    // Still 1 after the second Deliver, so a refused datagram does not enter the callback.
    EXPECT_EQ(held.calls(), 1);
}

TEST(LocalEndpointTest, CloseFromItsOwnCallbackDoesNotWaitForItself) {
    LocalEndpoint* self = nullptr;
    int calls = 0;
    LocalEndpoint endpoint(V4("127.0.0.1", kPort), V4("127.0.0.1", kSender),
                           [&](const uint8_t*, size_t) {
                               ++calls;
                               // Close runs here inside the very delivery it would normally wait
                               // for. If it counted that delivery among those to wait for, the
                               // thread would block on itself and the test would hang.
                               self->Close();
                           });
    // The callback can't name the endpoint while it is being constructed, so the pointer is filled
    // in afterwards and must be set before the first Deliver.
    self = &endpoint;
    const uint8_t packet[] = {1};
    // True although the endpoint is already closed on return, because the callback did run; the
    // next call is refused and the count stays at 1.
    EXPECT_TRUE(endpoint.Deliver(packet, 1));
    EXPECT_FALSE(endpoint.Deliver(packet, 1));
    EXPECT_EQ(calls, 1);
}

}  // namespace
