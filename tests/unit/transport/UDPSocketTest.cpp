#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/BurstScope.h"
#include "support/LogCapture.h"
#include "support/LoopbackPeer.h"
#include "transport/UDPSocket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Transport::Address;
using Transport::UDPSocket;

struct Datagram {
    Bytes data;
    Address from;
    uint16_t localPort;
};

// Collects what a socket's receive thread delivers; tests wait for a count, never sleep.
class Inbox {
public:
    UDPSocket::ReceiveCallback Callback() {
        return [this](const uint8_t* data, uint16_t length, const Address& from, uint16_t port) {
            std::lock_guard lock(mutex_);
            got_.push_back({Bytes(data, data + length), from, port});
            cv_.notify_all();
        };
    }
    std::vector<Datagram> WaitFor(size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return got_.size() >= n; });
        return got_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Datagram> got_;
};

size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++n;
        ::closedir(dir);
    }
    return n;
}

std::string Fmt(const char* pattern, size_t a, size_t b) {
    char line[128];
    std::snprintf(line, sizeof(line), pattern, a, b);
    return line;
}

TEST(UDPSocketTest, StartBindsChosenPortStopKeepsItRestartBindsAfresh) {
    for (Address::Type type : {Address::IPv4, Address::IPv6}) {
        SCOPED_TRACE(type);
        mvtest::LogCapture logs;
        Inbox inbox;
        UDPSocket socket(inbox.Callback());
        socket.Start(type, 0);
        ASSERT_TRUE(socket.Runned());
        const size_t fd = socket.GetSocketNumber();
        const uint16_t port = socket.GetBindedPort();
        EXPECT_NE(fd, 0u);
        EXPECT_NE(port, 0);
        EXPECT_NE(logs.System().find(Fmt("UDPSocket[%zu] started, port: %zu", fd, port)),
                  std::string::npos);

        socket.Start(type, 0);  // already running: nothing changes
        EXPECT_EQ(socket.GetSocketNumber(), fd);
        EXPECT_EQ(socket.GetBindedPort(), port);

        socket.Stop();
        EXPECT_FALSE(socket.Runned());
        EXPECT_EQ(socket.GetSocketNumber(), 0u);
        EXPECT_EQ(socket.GetBindedPort(), port);
        EXPECT_NE(logs.System().find(Fmt("UDPSocket[%zu] ended, port: %zu", fd, port)),
                  std::string::npos);

        const std::string before = logs.System() + logs.Error();
        socket.Stop();  // not running: nothing, not even a line
        EXPECT_EQ(logs.System() + logs.Error(), before);

        socket.Start(type, 0);
        EXPECT_TRUE(socket.Runned());
        EXPECT_NE(socket.GetSocketNumber(), 0u);
        EXPECT_EQ(logs.Error(), "");
    }
}

TEST(UDPSocketTest, DeliversDatagramsWithTheirSenderAndSkipsEmptyOnes) {
    struct Case {
        const char* name;
        Address::Type socketType;
        bool peerV6;
        const char* senderHost;
        Address::Type senderType;
    };
    const Case kCases[] = {
        {"IPv4", Address::IPv4, false, "127.0.0.1", Address::IPv4},
        {"IPv6 peer", Address::IPv6, true, "::1", Address::IPv6},
        {"IPv4 peer on dual stack", Address::IPv6, false, "::ffff:127.0.0.1", Address::IPv6},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Inbox inbox;
        UDPSocket socket(inbox.Callback());
        socket.Start(c.socketType, 0);
        ASSERT_TRUE(socket.Runned());
        LoopbackPeer peer(c.peerV6);
        peer.SendTo(socket.GetBindedPort(), {1, 2, 3});
        peer.SendTo(socket.GetBindedPort(), {});
        peer.SendTo(socket.GetBindedPort(), {4});
        const auto got = inbox.WaitFor(2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].data, (Bytes{1, 2, 3}));
        EXPECT_EQ(got[1].data, (Bytes{4}));
        EXPECT_EQ(got[0].from.type, c.senderType);
        EXPECT_EQ(got[0].from, Address(c.senderHost, peer.port()));
        EXPECT_EQ(got[0].localPort, socket.GetBindedPort());
    }
}

// The receive loop runs the callback guarded: a datagram whose handling throws costs one
// "Error" line, and the datagrams after it are delivered as usual.
TEST(UDPSocketTest, ThrowingCallbackCostsOneLineAndTheLoopGoesOn) {
    mvtest::LogCapture logs;
    Inbox inbox;
    const auto deliver = inbox.Callback();
    UDPSocket socket([&](const uint8_t* data, uint16_t length, const Address& from, uint16_t port) {
        if (data[0] == 0xee) throw std::runtime_error("malformed");
        if (data[0] == 0xef) throw 1;
        deliver(data, length, from, port);
    });
    socket.Start(Address::IPv4, 0);
    ASSERT_TRUE(socket.Runned());
    LoopbackPeer peer;
    for (const Bytes& datagram :
         {Bytes{0xee}, Bytes{1}, Bytes{0xef, 2}, Bytes{0xee, 3}, Bytes{4}}) {
        peer.SendTo(socket.GetBindedPort(), datagram);
    }
    const auto got = inbox.WaitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, Bytes{1});
    EXPECT_EQ(got[1].data, Bytes{4});
    const std::string prefix =
        "UDPSocket[" + std::to_string(socket.GetSocketNumber()) + "] receive callback failed: ";
    socket.Stop();
    const std::string errors = logs.Error();
    EXPECT_EQ(mvtest::LogCapture::CountLines(errors, prefix + "malformed\n"), 2u) << errors;
    EXPECT_EQ(mvtest::LogCapture::CountLines(errors, prefix + "unknown exception\n"), 1u) << errors;
    EXPECT_EQ(mvtest::LogCapture::CountLines(errors, "\n"), 3u) << errors;
}

// Work the callback puts off to the burst's end runs once per burst, after the burst's
// datagrams were delivered and before the next burst's are; outside a burst nothing waits.
TEST(UDPSocketTest, WorkPutOffToTheBurstEndRunsOncePerBurstAfterItsDatagrams) {
    struct Recorder final : Common::BurstFlusher {
        void FlushBurst() noexcept override {
            std::lock_guard lock(mutex);
            events.push_back('F');
            cv.notify_all();
        }
        std::mutex mutex;
        std::condition_variable cv;
        std::string events;  // 'd' a datagram delivered, 'F' the put-off work run
    } recorder;
    std::atomic<bool> deferred{true};
    UDPSocket socket([&](const uint8_t*, uint16_t, const Address&, uint16_t) {
        {
            std::lock_guard lock(recorder.mutex);
            recorder.events.push_back('d');
        }
        if (!Common::BurstScope::Defer(recorder) || !Common::BurstScope::Defer(recorder))
            deferred = false;
    });
    socket.Start(Address::IPv4, 0);
    ASSERT_TRUE(socket.Runned());
    LoopbackPeer peer(false);
    constexpr int kDatagrams = 200;
    for (int i = 0; i < kDatagrams; ++i) peer.SendTo(socket.GetBindedPort(), {1, 2, 3});
    std::unique_lock lock(recorder.mutex);
    ASSERT_TRUE(recorder.cv.wait_for(lock, std::chrono::seconds(5), [&] {
        return std::count(recorder.events.begin(), recorder.events.end(), 'd') == kDatagrams &&
               recorder.events.back() == 'F';
    })) << recorder.events;
    EXPECT_TRUE(deferred);
    EXPECT_EQ(recorder.events.find("FF"), std::string::npos) << "a burst's work ran twice";
    EXPECT_EQ(recorder.events.front(), 'd');
    // Bursts of up to 16 datagrams: every run of deliveries ends with the work.
    size_t run = 0;
    for (char e : recorder.events) {
        run = e == 'd' ? run + 1 : 0;
        EXPECT_LE(run, 16u) << recorder.events;
    }
    EXPECT_FALSE(Common::BurstScope::Defer(recorder)) << "no burst is open on this thread";
}

TEST(UDPSocketTest, SendReachesThePeerAndSkipsEmptyAddress) {
    mvtest::LogCapture logs;
    Inbox inbox;
    UDPSocket socket(inbox.Callback());
    socket.Start(Address::IPv4, 0);
    LoopbackPeer peer;
    const uint8_t none[] = {0xEE};
    const uint8_t data[] = {7, 8};
    socket.Send(none, sizeof(none), Address(), 0);
    socket.Send(data, sizeof(data), peer.address(), 0);
    Address from;
    EXPECT_EQ(peer.Receive(&from), (Bytes{7, 8}));
    EXPECT_EQ(from, Address("127.0.0.1", socket.GetBindedPort()));
    EXPECT_EQ(logs.Error(), "");
}

TEST(UDPSocketTest, SendBatchReachesEveryReceiver) {
    struct Case {
        const char* name;
        Address::Type socketType;
        bool peersV6;
        size_t receivers;
    };
    const Case kCases[] = {
        {"IPv4, one receiver", Address::IPv4, false, 1},
        {"IPv4, one full batch", Address::IPv4, false, 64},
        {"IPv4, 64 and 1", Address::IPv4, false, 65},
        {"IPv6, 64 and 1", Address::IPv6, true, 65},
        {"IPv4 receivers from dual stack", Address::IPv6, false, 64},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        mvtest::LogCapture logs;
        Inbox inbox;
        UDPSocket socket(inbox.Callback());
        socket.Start(c.socketType, 0);
        std::vector<std::unique_ptr<LoopbackPeer>> peers;
        std::vector<Address> to;
        for (size_t i = 0; i < c.receivers; ++i) {
            peers.push_back(std::make_unique<LoopbackPeer>(c.peersV6));
            to.push_back(peers.back()->address());
        }
        const Bytes payload(1200, 0x5A);
        EXPECT_EQ(socket.SendBatch(payload.data(), static_cast<uint16_t>(payload.size()), to.data(),
                                   static_cast<uint32_t>(to.size()), 0),
                  c.receivers);
        for (const auto& peer : peers) {
            EXPECT_EQ(peer->Receive(), payload);
            EXPECT_FALSE(peer->HasPending());
        }
        EXPECT_EQ(logs.Error(), "");
    }
}

TEST(UDPSocketTest, SendBatchFallsBackToSingleSendsAtAnEmptyAddress) {
    Inbox inbox;
    UDPSocket socket(inbox.Callback());
    socket.Start(Address::IPv4, 0);
    std::vector<std::unique_ptr<LoopbackPeer>> peers;
    std::vector<Address> to;
    for (size_t i = 0; i < 100; ++i) {
        peers.push_back(std::make_unique<LoopbackPeer>());
        to.push_back(i == 69 ? Address() : peers.back()->address());
    }
    const uint8_t data[] = {1, 2, 3, 4};
    EXPECT_EQ(socket.SendBatch(data, sizeof(data), to.data(), 100, 0), 100u);
    for (size_t i = 0; i < peers.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 69) {
            EXPECT_FALSE(peers[i]->HasPending());
        } else {
            EXPECT_EQ(peers[i]->Receive(), (Bytes{1, 2, 3, 4}));
        }
    }
}

TEST(UDPSocketTest, SendBatchRefusesEmptyInputAndStoppedSocket) {
    Inbox inbox;
    UDPSocket socket(inbox.Callback());
    LoopbackPeer peer;
    const Address to[] = {peer.address()};
    const uint8_t data[] = {1};
    EXPECT_EQ(socket.SendBatch(data, 1, to, 1), 0u);  // never started
    socket.Start(Address::IPv4, 0);
    EXPECT_EQ(socket.SendBatch(nullptr, 1, to, 1), 0u);
    EXPECT_EQ(socket.SendBatch(data, 0, to, 1), 0u);
    EXPECT_EQ(socket.SendBatch(data, 1, nullptr, 1), 0u);
    EXPECT_EQ(socket.SendBatch(data, 1, to, 0), 0u);
    socket.Stop();
    EXPECT_EQ(socket.SendBatch(data, 1, to, 1), 0u);  // after Stop: refused, nothing sent
    socket.Send(data, 1, to[0]);
    EXPECT_FALSE(peer.HasPending());
}

// The callback's own sends leave after its burst of received datagrams, batched: each must
// still reach every receiver once, intact and in the order the callback sent them, whatever
// the mix of single sends, fan-outs longer than one system call, skipped addresses and
// datagrams too large to be held back.
TEST(UDPSocketTest, SendsFromTheCallbackLeaveInOrderAndIntact) {
    struct Case {
        const char* name;
        size_t receivers;
        size_t datagrams;    // sent to the socket, each answered by the callback
        bool single;         // answer with one Send per receiver instead of SendBatch
        bool skipOne;        // the second address has no type
        size_t extraLength;  // also answer with a datagram this long from the callback's stack
    };
    const Case kCases[] = {
        {"fan-out to 3", 3, 64, false, false, 0},
        {"single sends to 3", 3, 64, true, false, 0},
        {"fan-out to 100, over one sendmmsg", 100, 4, false, false, 0},
        {"an address without type is skipped", 5, 16, false, true, 0},
        {"datagrams that overflow the held-back room", 2, 3, false, false, 40000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        mvtest::LogCapture logs;
        std::vector<std::unique_ptr<LoopbackPeer>> peers;
        std::vector<Address> to;
        for (size_t i = 0; i < c.receivers; ++i) {
            peers.push_back(std::make_unique<LoopbackPeer>());
            to.push_back(c.skipOne && i == 1 ? Address() : peers.back()->address());
        }
        std::atomic<size_t> answered{0};
        UDPSocket* self = nullptr;
        UDPSocket socket([&](const uint8_t* data, uint16_t length, const Address&, uint16_t) {
            if (c.single) {
                for (const Address& a : to) self->Send(data, length, a);
            } else {
                EXPECT_EQ(
                    self->SendBatch(data, length, to.data(), static_cast<uint32_t>(to.size())),
                    to.size());
            }
            if (c.extraLength != 0) {
                std::vector<uint8_t> extra(c.extraLength, data[0]);
                self->SendBatch(extra.data(), static_cast<uint16_t>(extra.size()), to.data(),
                                static_cast<uint32_t>(to.size()));
            }
            answered.fetch_add(1);
        });
        self = &socket;
        socket.Start(Address::IPv4, 0);
        ASSERT_TRUE(socket.Runned());

        // Sent back to back, so that the socket takes several at a time.
        LoopbackPeer source;
        auto datagram = [](size_t i) { return Bytes(1 + (i * 37) % 300, static_cast<uint8_t>(i)); };
        for (size_t i = 0; i < c.datagrams; ++i) source.SendTo(socket.GetBindedPort(), datagram(i));

        for (size_t p = 0; p < peers.size(); ++p) {
            SCOPED_TRACE(p);
            if (c.skipOne && p == 1) continue;
            for (size_t i = 0; i < c.datagrams; ++i) {
                ASSERT_EQ(peers[p]->Receive(), datagram(i)) << "datagram " << i;
                if (c.extraLength != 0) {
                    ASSERT_EQ(peers[p]->Receive(), Bytes(c.extraLength, static_cast<uint8_t>(i)));
                }
            }
        }
        if (c.skipOne) {
            EXPECT_FALSE(peers[1]->HasPending());
        }
        EXPECT_EQ(answered.load(), c.datagrams);
        socket.Stop();
        EXPECT_EQ(logs.Error(), "");
    }
}

// Datagrams forwarded from the callback while the socket holds a backlog: the callback keeps the
// first one until the source has sent every other, so each later burst is a full one. The
// datagrams of a burst to one receiver leave segmented where they can; each must still arrive
// as its own datagram, intact and in the order the callback sent it, whatever breaks the runs:
// sizes, address lists that change, name one receiver twice or are rewritten in place, and a
// route that refuses segmentation (a socket without UDP checksums: the system refuses segments
// then, and the socket sends plainly).
TEST(UDPSocketTest, ForwardedBacklogArrivesDatagramByDatagram) {
    enum class Forward {
        Received,   // the received bytes as they are, to the list
        Reused,     // a copy in one buffer the callback rewrites for every datagram
        Tail,       // the received bytes from the third on
        TwoLists,   // every other datagram to a second list, the first one reversed
        Rewritten,  // every other datagram the list is rewritten in place, reversed
    };
    struct Case {
        const char* name;
        std::vector<size_t> list;  // receiver of each position
        Bytes (*datagram)(size_t i);
        Forward forward;
        bool refuseSegments;
    };
    auto oneSize = [](size_t i) { return Bytes(1200, static_cast<uint8_t>(i)); };
    auto everyFifthShorter = [](size_t i) {
        return Bytes(i % 5 == 4 ? 700 : 1000, static_cast<uint8_t>(i));
    };
    auto everyFifthLonger = [](size_t i) {
        return Bytes(i % 5 == 4 ? 1100 : 900, static_cast<uint8_t>(i));
    };
    auto overSegmentLimit = [](size_t i) { return Bytes(1400, static_cast<uint8_t>(i)); };
    auto small = [](size_t i) { return Bytes(3, static_cast<uint8_t>(i)); };
    // Two copies of each to one receiver: short enough for its default receive buffer.
    auto short300 = [](size_t i) { return Bytes(300, static_cast<uint8_t>(i)); };
    std::vector<size_t> eighty(80);
    for (size_t i = 0; i < eighty.size(); ++i) eighty[i] = i;
    const Case kCases[] = {
        {"one size to one receiver", {0}, oneSize, Forward::Received, false},
        {"every fifth shorter", {0}, everyFifthShorter, Forward::Received, false},
        {"every fifth longer", {0}, everyFifthLonger, Forward::Received, false},
        {"too long to be segmented", {0}, overSegmentLimit, Forward::Received, false},
        {"small datagrams", {0}, small, Forward::Received, false},
        {"one size to four receivers", {0, 1, 2, 3}, oneSize, Forward::Received, false},
        {"sizes vary, three receivers", {0, 1, 2}, everyFifthLonger, Forward::Received, false},
        {"a receiver listed twice", {0, 1, 0}, short300, Forward::Received, false},
        {"80 receivers, over one burst's room", eighty, oneSize, Forward::Received, false},
        {"two lists in turn", {0, 1, 2}, oneSize, Forward::TwoLists, false},
        {"a list rewritten in place", {0, 1, 2}, oneSize, Forward::Rewritten, false},
        {"a reused buffer is copied at each send", {0, 1}, oneSize, Forward::Reused, false},
        {"part of the received datagram", {0, 1}, everyFifthShorter, Forward::Tail, false},
        {"segments refused by the route", {0, 1}, oneSize, Forward::Received, true},
    };
    constexpr size_t kDatagrams = 64;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        mvtest::LogCapture logs;
        std::vector<std::unique_ptr<LoopbackPeer>> peers;
        std::vector<size_t> listed;  // how often each receiver is listed
        std::vector<Address> to;
        for (size_t r : c.list) {
            while (peers.size() <= r) peers.push_back(std::make_unique<LoopbackPeer>());
            listed.resize(peers.size());
            ++listed[r];
            to.push_back(peers[r]->address());
        }
        const std::vector<Address> reversed(to.rbegin(), to.rend());
        std::vector<Address> current = to;
        std::promise<void> backlog;
        std::shared_future<void> backlogSent = backlog.get_future().share();
        std::atomic<size_t> answered{0};
        Bytes reused(2000);
        UDPSocket* self = nullptr;
        UDPSocket socket([&](const uint8_t* data, uint16_t length, const Address&, uint16_t) {
            const size_t i = answered.fetch_add(1);
            if (i == 0) backlogSent.wait_for(std::chrono::seconds(5));
            const uint8_t* out = data;
            const Address* list = to.data();
            if (c.forward == Forward::Reused) {
                std::copy(data, data + length, reused.begin());
                out = reused.data();
            } else if (c.forward == Forward::Tail) {
                out = data + 2;
                length = static_cast<uint16_t>(length - 2);
            } else if (c.forward == Forward::TwoLists && i % 2 == 1) {
                list = reversed.data();
            } else if (c.forward == Forward::Rewritten) {
                std::copy(i % 2 == 1 ? reversed.begin() : to.begin(),
                          i % 2 == 1 ? reversed.end() : to.end(), current.begin());
                list = current.data();
            }
            self->SendBatch(out, length, list, static_cast<uint32_t>(to.size()));
        });
        self = &socket;
        socket.Start(Address::IPv4, 0);
        ASSERT_TRUE(socket.Runned());
        if (c.refuseSegments) {
            const int on = 1;
            ASSERT_EQ(::setsockopt(static_cast<int>(socket.GetSocketNumber()), SOL_SOCKET,
                                   SO_NO_CHECK, &on, sizeof(on)),
                      0);
        }

        LoopbackPeer source;
        for (size_t i = 0; i < kDatagrams; ++i)
            source.SendTo(socket.GetBindedPort(), c.datagram(i));
        backlog.set_value();

        for (size_t p = 0; p < peers.size(); ++p) {
            SCOPED_TRACE(p);
            for (size_t i = 0; i < kDatagrams; ++i) {
                Bytes expected = c.datagram(i);
                if (c.forward == Forward::Tail)
                    expected.erase(expected.begin(), expected.begin() + 2);
                for (size_t copy = 0; copy < listed[p]; ++copy) {
                    ASSERT_EQ(peers[p]->Receive(), expected) << "datagram " << i;
                }
            }
            EXPECT_FALSE(peers[p]->HasPending());
        }
        socket.Stop();
        if (c.refuseSegments) {
            EXPECT_EQ(logs.Count("segmented send refused"), 1u) << logs.Error();
            EXPECT_EQ(logs.Count("error"), 0u) << logs.Error();
        } else {
            EXPECT_EQ(logs.Error(), "");
        }
    }
}

TEST(UDPSocketTest, FailingSendsAreLoggedAtABoundedRate) {
    mvtest::LogCapture logs;
    Inbox inbox;
    UDPSocket socket(inbox.Callback());
    socket.Start(Address::IPv4, 0);
    // An IPv6 destination cannot be reached from an IPv4 socket: every send fails.
    const Address unreachable("::1", 9);
    const uint8_t data[] = {1};
    for (int i = 0; i < 1000; ++i) socket.Send(data, 1, unreachable);
    const std::string errors = logs.Error();
    const size_t lines = mvtest::CountOf(errors, "Send() IPv6 error: ");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 40u);  // a handful per second, not one per packet
    EXPECT_NE(
        errors.find(", receiver: ::1:9, socket port: " + std::to_string(socket.GetBindedPort())),
        std::string::npos);
}

TEST(UDPSocketTest, BindFailureIsLoggedAndLeavesTheSocketStopped) {
    mvtest::LogCapture logs;
    Inbox inbox;
    UDPSocket holder(inbox.Callback());
    holder.Start(Address::IPv4, 0);
    const uint16_t taken = holder.GetBindedPort();
    const size_t descriptors = OpenDescriptors();

    UDPSocket second(inbox.Callback());
    second.Start(Address::IPv4, taken);
    EXPECT_FALSE(second.Runned());
    EXPECT_EQ(second.GetSocketNumber(), 0u);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_NE(logs.Error().find("] Start() IPv4 bind error: " + std::to_string(EADDRINUSE) +
                                ", port: " + std::to_string(taken)),
              std::string::npos);
    EXPECT_EQ(mvtest::CountOf(logs.System(), "started"), 1u);
}

TEST(UDPSocketTest, StopUnderTrafficNeitherHangsNorLeaks) {
    mvtest::LogCapture logs;
    std::atomic<uint64_t> delivered{0};
    UDPSocket socket([&](const uint8_t*, uint16_t, const Address&, uint16_t) { ++delivered; });
    socket.Start(Address::IPv4, 0);
    ASSERT_TRUE(socket.Runned());
    const uint16_t port = socket.GetBindedPort();
    socket.Stop();
    LoopbackPeer source;
    LoopbackPeer sink;
    const size_t descriptors = OpenDescriptors();

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // inbound traffic for the receive thread
        while (!done) source.SendTo(port, Bytes(200, 1));
    });
    for (int t = 0; t < 2; ++t) {  // senders racing Start and Stop
        threads.emplace_back([&] {
            const Address to[] = {sink.address(), sink.address(), sink.address()};
            const uint8_t data[] = {9};
            while (!done) {
                socket.Send(data, 1, to[0]);
                socket.SendBatch(data, 1, to, 3);
            }
        });
    }
    for (int cycle = 0; cycle < 1000; ++cycle) {
        const uint64_t before = delivered.load();
        socket.Start(Address::IPv4, port);
        ASSERT_TRUE(socket.Runned()) << "cycle " << cycle;
        // Every other cycle stops only once the receive thread is busy with traffic; the others
        // stop at once, possibly before it has run at all.
        if (cycle % 2 == 1) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (delivered.load() == before && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        }
        socket.Stop();
    }
    done = true;
    for (auto& t : threads) t.join();

    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(logs.Error(), "");
    EXPECT_GE(delivered.load(), 500u);
}

}  // namespace

namespace {

// Drops CAP_SYS_NICE from the calling thread's effective set (threads it creates inherit that).
bool DropSysNice() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(UDPSocketTest, PriorityThatCannotBeRaisedIsReportedOnceAndTheSocketRuns) {
    mvtest::LogCapture logs;
    bool ran = false;
    std::string skipped;
    // A thread of its own: it takes a real-time policy at the lowest priority, then gives up the
    // right to raise it, so the receive threads it starts inherit a policy they cannot raise.
    std::thread t([&] {
        sched_param low{};
        low.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
        if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &low) != 0) {
            skipped = "no real-time policy here";
            return;
        }
        if (!DropSysNice()) {
            skipped = "capabilities cannot be changed here";
            return;
        }
        Inbox inbox;
        UDPSocket first(inbox.Callback());
        UDPSocket second(inbox.Callback());
        first.Start(Address::IPv4, 0);
        second.Start(Address::IPv4, 0);
        ran = first.Runned() && second.Runned();
        LoopbackPeer peer;
        peer.SendTo(first.GetBindedPort(), {1});
        ran = ran && inbox.WaitFor(1).size() == 1;
    });
    t.join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    EXPECT_TRUE(ran);
    // Two sockets failed to raise it; only the first says so. (No other test meets this
    // failure, so in any order of the tests this is the process's one report.)
    EXPECT_EQ(mvtest::CountOf(logs.Error(), "receive thread priority not raised"), 1u);
}

}  // namespace
