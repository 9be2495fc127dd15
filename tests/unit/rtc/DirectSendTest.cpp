// The send path once ICE has selected a pair on a host UDP socket: packets go straight out on a
// duplicate of that socket, follow the selected pair when it changes, stop at close, and a send
// allocates nothing. Both ends run over real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackOfferer.h"
#include "common/BurstScope.h"
#include "common/UdpSegments.h"
#include "rtc/DirectSend.h"
#include "rtc/PeerConnection.h"
#include "rtc/PeerConnectionImpl.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpSrReporter.h"
#include "rtc/Rtp.h"
#include "support/Eventually.h"
#include "support/LoopbackUdp.h"

// Allocations made by the counting thread while it counts. The rest of the binary allocates
// through here as usual.
namespace {
thread_local bool tCounting = false;
thread_local size_t tAllocations = 0;

void* Allocate(std::size_t size) {
    if (tCounting) ++tAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

// The whole family is replaced, so that every form of new pairs with a form of delete that
// frees what it allocated (the aligned forms are left to the library: nothing here uses them).
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (tCounting) ++tAllocations;
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using rtc::PeerConnection;
using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSsrc = 0x51a7e;
constexpr size_t kPacketSize = 1000;

Bytes Rtp(uint16_t seq) {
    Bytes p(kPacketSize, 0x5a);
    p[0] = 0x80;
    p[1] = 102;
    rtc::rtp::Put16(&p[2], seq);
    rtc::rtp::Put32(&p[4], seq * 3000u);
    rtc::rtp::Put32(&p[8], kSsrc);
    return p;
}

bool Send(rtc::Track& track, uint16_t seq) {
    const Bytes p = Rtp(seq);
    return track.send(reinterpret_cast<const rtc::byte*>(p.data()), p.size());
}

size_t CountSeq(const std::vector<uint16_t>& seqs, uint16_t seq) {
    return static_cast<size_t>(std::count(seqs.begin(), seqs.end(), seq));
}

// The descriptors of this process open on the UDP socket bound to 127.0.0.1:`port`.
size_t DescriptorsOnUdpPort(uint16_t port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/udp");
    std::string line, inode;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, field;
        fields >> slot >> address;
        if (address != local) continue;
        for (int i = 0; i < 7; ++i) fields >> field;  // rem st queues tr retrnsmt uid timeout
        fields >> inode;
    }
    if (inode.empty()) return 0;
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string() == "socket:[" + inode + "]") ++count;
    }
    return count;
}

// A UDP socket on 127.0.0.1 standing for a second address of the remote peer.
struct UdpSink : mvtest::LoopbackUdp {
    // The next datagram, or nothing within `timeout`.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        Bytes b(2048);
        const ssize_t n = recv(fd, b.data(), b.size(), 0);
        if (n < 0) return std::nullopt;
        b.resize(static_cast<size_t>(n));
        return b;
    }
};

// A peer connection sending one H.264 video track (sender reports, NACK history) to a
// LoopbackOfferer, connected and open.
struct Connected {
    rtc_test::LoopbackOfferer offerer;
    std::unique_ptr<PeerConnection> pc;
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtcpSrReporter> reporter;
    std::shared_ptr<rtc::RtcpNackResponder> nack;
    std::mutex m;
    std::condition_variable cv;
    std::string localFoundation;  // guarded by m
    bool open = false;            // guarded by m

    Connected() {
        rtc::Configuration config;
        config.bindAddress = "127.0.0.1";
        pc = std::make_unique<PeerConnection>(config);
        rtc::Description::Video video("0", rtc::Description::Direction::SendOnly);
        video.addH264Codec(102);
        video.addSSRC(kSsrc, "video-send");
        track = pc->addTrack(video);
        reporter = std::make_shared<rtc::RtcpSrReporter>(
            std::make_shared<rtc::RtpPacketizationConfig>(kSsrc, "video-send", 102, 90000));
        nack = std::make_shared<rtc::RtcpNackResponder>();
        reporter->addToChain(nack);
        track->setMediaHandler(reporter);
        track->onOpen([this] {
            std::lock_guard l(m);
            open = true;
            cv.notify_all();
        });
        pc->onLocalCandidate([this](rtc::Candidate c) {
            {
                std::lock_guard l(m);
                localFoundation = c.foundation();
            }
            offerer.addRemoteCandidate(c);
        });
        pc->setRemoteDescription(rtc::Description(offerer.offer(), "offer"));
        pc->setLocalDescription();
        offerer.setAnswer(*pc->localDescription());
    }
    ~Connected() { pc->close(); }

    bool waitOpen() {
        std::unique_lock l(m);
        return cv.wait_for(l, 15s, [&] { return open; });
    }
    std::string foundation() {
        std::lock_guard l(m);
        return localFoundation;
    }
    // Sends `count` packets from `first` and waits until the offerer has decrypted them all.
    bool sendAndWait(uint16_t first, int count) {
        size_t before = 0;
        offerer.waitFor([&](const auto&, const auto& d) {
            before = d.size();
            return true;
        });
        for (int i = 0; i < count; ++i)
            if (!Send(*track, static_cast<uint16_t>(first + i))) return false;
        return offerer.waitFor([&](const auto&, const auto& d) {
            return d.size() >= before + static_cast<size_t>(count);
        });
    }
};

TEST(DirectSendTest, MediaGoesStraightOnTheSelectedSocketAndSendsAllocateNothing) {
    Connected c;
    ASSERT_TRUE(c.waitOpen());
    // Warm-up: the NACK ring fills once and the send buffer grows once, in small batches that
    // the receiver keeps up with.
    for (int batch = 0; batch < 24; ++batch)
        ASSERT_TRUE(c.sendAndWait(static_cast<uint16_t>(100 + batch * 25), 25));
    const auto warm = c.pc->sendCounts();
    EXPECT_GE(warm.direct, 600u);

    // A sender report goes out now, so that none falls due while counting.
    c.reporter->setNeedsToReport();
    ASSERT_TRUE(Send(*c.track, 999));
    constexpr int kCounted = 50;
    std::vector<Bytes> packets;
    for (int i = 0; i < kCounted; ++i) packets.push_back(Rtp(static_cast<uint16_t>(1000 + i)));
    int sent = 0;
    tAllocations = 0;
    tCounting = true;
    for (const Bytes& p : packets)
        sent += c.track->send(reinterpret_cast<const rtc::byte*>(p.data()), p.size());
    tCounting = false;
    EXPECT_EQ(sent, kCounted);
    EXPECT_EQ(tAllocations, 0u) << "allocations in " << kCounted << " sends";
    EXPECT_TRUE(c.offerer.waitFor([](const auto& seqs, const auto&) {
        return CountSeq(seqs, 1000) == 1 && CountSeq(seqs, 1000 + kCounted - 1) == 1;
    }));
    const auto after = c.pc->sendCounts();
    EXPECT_GE(after.direct - warm.direct, static_cast<uint64_t>(kCounted + 1));
    EXPECT_EQ(after.agent, warm.agent);
    EXPECT_EQ(after.lost, 0u);
    // What a route loses at a burst's end counts as the connection's.
    auto& impl = c.pc->impl();
    std::lock_guard lock(impl.directMutex);
    ASSERT_TRUE(impl.direct);
    EXPECT_EQ(impl.direct->lost, impl.directLost);
}

TEST(DirectSendTest, PairChangeMovesSendsAndCloseStopsThemAndClosesTheDuplicate) {
    Connected c;
    ASSERT_TRUE(c.waitOpen());
    ASSERT_TRUE(c.sendAndWait(1, 10));
    const uint16_t port = c.pc->localPorts().at(0);
    // The agent's socket and the duplicate the direct route sends on.
    EXPECT_EQ(DescriptorsOnUdpPort(port), 2u);

    // The remote peer's second address becomes the selected pair.
    UdpSink moved;
    c.pc->addRemoteCandidate(rtc::Candidate(
        "candidate:77 1 udp 100 127.0.0.1 " + std::to_string(moved.port) + " typ host", "0"));
    auto& impl = c.pc->impl();
    ASSERT_TRUE(nice_agent_set_selected_pair(impl.agent, impl.streamId, rtc::kIceComponent,
                                             c.foundation().c_str(), "77"));
    EXPECT_EQ(DescriptorsOnUdpPort(port), 2u) << "the replaced duplicate stays open";
    const auto before = c.pc->sendCounts();
    for (uint16_t seq = 500; seq < 510; ++seq) ASSERT_TRUE(Send(*c.track, seq));
    std::vector<uint16_t> got;
    while (got.size() < 10)
        if (auto d = moved.receive(5s); d && rtc::rtp::IsRtpOrRtcp(d->data(), d->size()) &&
                                        !rtc::rtp::IsRtcp(d->data(), d->size()))
            got.push_back(rtc::rtp::Get16(d->data() + 2));
        else if (!d)
            break;
    EXPECT_EQ(got, (std::vector<uint16_t>{500, 501, 502, 503, 504, 505, 506, 507, 508, 509}));
    const auto after = c.pc->sendCounts();
    EXPECT_GE(after.direct - before.direct, 10u);
    EXPECT_EQ(after.agent, before.agent);
    EXPECT_TRUE(c.offerer.waitFor([](const auto& seqs, const auto&) {
        return CountSeq(seqs, 500) == 0 && CountSeq(seqs, 9) == 1;
    }));

    c.pc->close();
    while (auto d = moved.receive(100ms)) {
    }  // what close itself sent (close_notify)
    EXPECT_FALSE(Send(*c.track, 600));
    EXPECT_FALSE(moved.receive(300ms)) << "a packet went out after close";
    // The agent closes its socket on its loop; the duplicate is closed by then too.
    size_t open = 0;
    mvtest::Eventually([&] { return (open = DescriptorsOnUdpPort(port)) == 0; }, 5s, 50ms);
    EXPECT_EQ(open, 0u) << "descriptors left on the closed peer's socket";
}

TEST(DirectSendTest, NackIsAnsweredFromTheHistoryOnTheDirectRoute) {
    Connected c;
    ASSERT_TRUE(c.waitOpen());
    ASSERT_TRUE(c.sendAndWait(1, 50));
    // Each NACK ends with a packet that is answered: once its copy is in, the NACK was handled.
    struct Case {
        const char* name;
        std::vector<uint16_t> nacked;
        std::vector<uint16_t> answered;
    };
    const Case cases[] = {
        {"one packet", {7}, {7}},
        {"two packets in one NACK", {20, 21}, {20, 21}},
        {"one never sent", {4000, 40}, {40}},
    };
    const auto before = c.pc->sendCounts();
    uint64_t total = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(c.offerer.sendRtcp(rtc::rtp::BuildNack(1, kSsrc, k.nacked)));
        EXPECT_TRUE(c.offerer.waitFor([&](const auto& seqs, const auto&) {
            for (uint16_t s : k.answered)
                if (CountSeq(seqs, s) != 2) return false;
            return true;
        })) << "retransmission did not arrive";
        total += k.answered.size();
        EXPECT_EQ(c.nack->retransmitted(), total);
    }
    const auto after = c.pc->sendCounts();
    EXPECT_GE(after.direct - before.direct, total);
    EXPECT_EQ(after.agent, before.agent);
}

// Sends during a receive burst: a route's packets wait for the burst's end and then leave in
// their order, whatever their sizes and however many; a sink counts them as they arrive.
struct Sink : UdpSink {
    Sink() {
        const int big = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    // Up to `count` datagrams, each within `wait` of the one before.
    std::vector<Bytes> take(size_t count, std::chrono::milliseconds wait = 2s) {
        std::vector<Bytes> got;
        while (got.size() < count)
            if (auto d = receive(wait))
                got.push_back(std::move(*d));
            else
                break;
        return got;
    }
    // Every datagram waiting now.
    std::vector<Bytes> drain() { return take(SIZE_MAX, 0ms); }
};

// A route to `sink` on a duplicate of a fresh socket, as a peer's selected pair makes one.
rtc::impl::DirectRoutePtr RouteTo(const Sink& sink, bool segments) {
    mvtest::LoopbackUdp local;
    auto route = std::make_shared<rtc::impl::DirectRoute>();
    route->fd = fcntl(local.fd, F_DUPFD_CLOEXEC, 0);
    reinterpret_cast<sockaddr_in&>(route->remote) = sink.address();
    route->remoteSize = sizeof(sockaddr_in);
    route->segments = segments && Common::KnowsUdpSegments(route->fd);
    return route;
}

// Packet `i` of a test: `size` bytes, the first two holding `i`.
Bytes Numbered(uint16_t i, size_t size) {
    Bytes p(size, static_cast<uint8_t>(i * 7));
    rtc::rtp::Put16(p.data(), i);
    return p;
}

TEST(DirectSendTest, BurstSendsWaitForTheBurstEndAndArriveInOrder) {
    struct Case {
        const char* name;
        std::vector<size_t> sizes;  // of the packets, in sending order
        bool segments;
    };
    const auto repeat = [](size_t size, size_t n) { return std::vector<size_t>(n, size); };
    std::vector<size_t> mixed = {1000, 1000, 600, 1000, 1200, 1200, 1200, 80, 1200, 1300};
    const Case cases[] = {
        {"one packet", {1200}, true},
        {"one size", repeat(1200, 16), true},
        {"one size, plainly", repeat(1200, 16), false},
        {"sizes that change", mixed, true},
        {"more than one message takes", repeat(1222, 150), true},
        {"more than the batch holds", repeat(1400, 600), true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Sink sink;
        const auto route = RouteTo(sink, k.segments);
        size_t before = 0;
        {
            Common::BurstScope scope;
            for (size_t i = 0; i < k.sizes.size(); ++i) {
                const Bytes p = Numbered(static_cast<uint16_t>(i), k.sizes[i]);
                ASSERT_TRUE(rtc::impl::SendDirect(route, p.data(), p.size()));
            }
            before = sink.drain().size();
            if (k.sizes.size() * 1400 < 300 * 1024)
                EXPECT_EQ(before, 0u) << "packets left before the burst ended";
            else
                EXPECT_GT(before, 0u) << "a full batch waited for the burst's end";
        }
        // Those that left early were drained: the rest arrive now, all in order.
        const auto got = sink.take(k.sizes.size() - before);
        ASSERT_EQ(got.size(), k.sizes.size() - before);
        for (size_t j = 0; j < got.size(); ++j) {
            const size_t i = before + j;
            EXPECT_EQ(got[j], Numbered(static_cast<uint16_t>(i), k.sizes[i])) << "packet " << i;
        }
        EXPECT_EQ(route->lost->load(), 0u);
        EXPECT_EQ(route->segments.load(), k.segments) << "loopback refused segments";
    }
}

TEST(DirectSendTest, BurstKeepsEachRouteInOrderAndOutsideABurstSendsAtOnce) {
    Sink a, b;
    const auto toA = RouteTo(a, true);
    const auto toB = RouteTo(b, true);
    {
        Common::BurstScope scope;
        {
            Common::BurstScope inner;  // changes nothing
        }
        for (uint16_t i = 0; i < 20; ++i) {
            const Bytes p = Numbered(i, 900);
            ASSERT_TRUE(rtc::impl::SendDirect(i % 3 ? toA : toB, p.data(), p.size()));
        }
        EXPECT_TRUE(a.drain().empty());
        EXPECT_TRUE(b.drain().empty());
    }
    std::vector<uint16_t> gotA, gotB;
    for (const Bytes& p : a.take(13)) gotA.push_back(rtc::rtp::Get16(p.data()));
    for (const Bytes& p : b.take(7)) gotB.push_back(rtc::rtp::Get16(p.data()));
    EXPECT_EQ(gotA, (std::vector<uint16_t>{1, 2, 4, 5, 7, 8, 10, 11, 13, 14, 16, 17, 19}));
    EXPECT_EQ(gotB, (std::vector<uint16_t>{0, 3, 6, 9, 12, 15, 18}));

    const Bytes p = Numbered(77, 500);
    ASSERT_TRUE(rtc::impl::SendDirect(toA, p.data(), p.size()));
    EXPECT_EQ(a.take(1), std::vector<Bytes>{p}) << "no burst: the packet leaves at once";
}

TEST(DirectSendTest, AWaitingBurstKeepsItsRouteOpenAndFailuresCountAsLost) {
    Sink sink;
    auto route = RouteTo(sink, true);
    const int fd = route->fd;
    {
        Common::BurstScope scope;
        for (uint16_t i = 0; i < 4; ++i) {
            const Bytes p = Numbered(i, 1000);
            ASSERT_TRUE(rtc::impl::SendDirect(route, p.data(), p.size()));
        }
        route.reset();  // the peer lets go of the route (its pair changed, it closed)
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor closed under waiting packets";
    }
    EXPECT_EQ(sink.take(4).size(), 4u);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the last holder left the descriptor open";

    // A route the system refuses to send on (port 0): a single send says so; a burst first
    // takes the refusal for one of segments, sends plainly, then counts its packets lost.
    auto dead = RouteTo(sink, true);
    reinterpret_cast<sockaddr_in&>(std::const_pointer_cast<rtc::impl::DirectRoute>(dead)->remote)
        .sin_port = 0;
    const Bytes p = Numbered(1, 1000);
    EXPECT_FALSE(rtc::impl::SendDirect(dead, p.data(), p.size()));
    {
        Common::BurstScope scope;
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(rtc::impl::SendDirect(dead, p.data(), p.size()));
    }
    EXPECT_EQ(dead->lost->load(), 5u);
    EXPECT_FALSE(dead->segments.load());
}

TEST(DirectSendTest, BurstSendsAllocateNothingOnceTheThreadHasItsBatch) {
    Sink sink;
    const auto route = RouteTo(sink, true);
    const Bytes p = Numbered(1, 1200);
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            tAllocations = 0;
            tCounting = true;
        }
        {
            Common::BurstScope scope;
            for (int i = 0; i < 40; ++i)
                ASSERT_TRUE(rtc::impl::SendDirect(route, p.data(), p.size()));
        }
        tCounting = false;
        EXPECT_EQ(sink.take(40).size(), 40u);
    }
    EXPECT_EQ(tAllocations, 0u);
}

}  // namespace
