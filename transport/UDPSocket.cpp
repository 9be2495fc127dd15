#include "transport/UDPSocket.h"

#include <netinet/udp.h>
#include <pthread.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/BurstScope.h"
#include "common/Logger.h"
#include "common/RunGuarded.h"
#include "common/UdpSegments.h"

namespace Transport {

namespace {

constexpr size_t kReceiveBufferSize = 32768;
// Datagrams taken by one recvmmsg call: what is waiting, up to this many.
constexpr unsigned kReceiveBurst = 16;
// Room for the datagrams the callback sends during one burst before they must leave.
constexpr size_t kBurstArenaSize = 65536;
static_assert(kBurstArenaSize >= UINT16_MAX, "any one datagram fits in the room");
constexpr int kSocketBufferSize = 1048576;
constexpr int kLowDelayTos = 0x10;
constexpr uint32_t kMaxBatch = 64;
// Datagrams the callback may send during one burst before they must leave: one sendmmsg
// takes at most 1024 messages.
constexpr uint32_t kBurstSlots = 1024;
// Address lists up to this long are followed from one fan-out to the next.
constexpr uint32_t kMaxLinked = 64;
// Sends may race Stop's shutdown; EPIPE must come back as an error, not as a SIGPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL;

std::shared_ptr<spdlog::logger> GetLogger(std::string_view name) { return Common::GetLogger(name); }

// Fills the message name with the socket address of the destination's type.
bool SetName(msghdr& msg, const Address& to) {
    if (to.type == Address::IPv4) {
        msg.msg_name = const_cast<sockaddr_in*>(&to.ipv4);
        msg.msg_namelen = sizeof(to.ipv4);
        return true;
    }
    if (to.type == Address::IPv6) {
        msg.msg_name = const_cast<sockaddr_in6*>(&to.ipv6);
        msg.msg_namelen = sizeof(to.ipv6);
        return true;
    }
    return false;
}

int SendMessages(int fd, mmsghdr* msgs, uint32_t count) {
    int rc;
    do {
        rc = ::sendmmsg(fd, msgs, count, kSendFlags);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

}  // namespace

thread_local const UDPSocket* UDPSocket::burstOwner_ = nullptr;
thread_local UDPSocket::Burst* UDPSocket::burst_ = nullptr;

// Admits a sender only while the socket runs and keeps the descriptor open until it leaves.
// The counter is raised before the flag is read (both sequentially consistent), so either Stop
// sees the sender in users_ or the sender sees the cleared flag.
class UDPSocket::SendGuard {
public:
    explicit SendGuard(UDPSocket& socket) : socket_(socket) {
        socket_.users_.fetch_add(1);
        admitted_ = socket_.running_.load();
    }
    ~SendGuard() { socket_.users_.fetch_sub(1); }
    explicit operator bool() const { return admitted_; }

private:
    UDPSocket& socket_;
    bool admitted_ = false;
};

// The sends of the callback during one receive burst. A datagram that lies in the burst's own
// receive buffers is held by reference: those buffers are not refilled before the burst is
// flushed. Any other datagram is copied once into the arena, as the caller's buffer may not
// outlive its call. Each destination takes a slot; Flush hands them all to the system with one
// sendmmsg. The datagrams of the burst to one destination, one size each (the last may be
// shorter), leave as one segmented message, so that the system builds and routes one packet
// for the run: consecutive datagrams to one destination, and the datagrams that successive
// fan-outs of one address list send to the same position of the list. Each destination gets its
// datagrams in the order they were sent; the order among destinations is not kept. Where the
// system refuses segments, the socket sends plainly from then on. Lives on the receive thread
// only and allocates nothing after construction.
class UDPSocket::Burst {
public:
    Burst(UDPSocket& socket, int fd, const uint8_t* received, size_t receivedSize)
        : socket_(socket),
          arena_(std::make_unique<uint8_t[]>(kBurstArenaSize)),
          received_(reinterpret_cast<uintptr_t>(received)),
          receivedSize_(receivedSize),
          segmented_(Common::KnowsUdpSegments(fd)) {}

    // Queues the datagram to every address of the array; addresses of no type are skipped, as
    // a single send skips them. What was queued before leaves first when the room runs out.
    void Add(const uint8_t* data, uint16_t length, const Address* to, uint32_t count) {
        const uint8_t* held = data;
        if (!IsReceived(data, length)) {
            if (used_ + length > kBurstArenaSize) Flush();
            held = arena_.get() + used_;
            std::memcpy(arena_.get() + used_, data, length);
            used_ += length;
        }
        // The same list as the previous call: each position's slot follows that position's
        // previous slot. A list naming one address twice is not chained, as its two runs would
        // interleave; the list is checked once while it repeats.
        const bool repeated = to == lastList_ && count == lastCount_;
        if (repeated && !listChecked_) {
            listDistinct_ = !HasRepeats(to, count);
            listChecked_ = true;
        } else if (!repeated) {
            listChecked_ = false;
        }
        bool chain = repeated && listDistinct_;
        bool whole = true;
        for (uint32_t i = 0; i < count; ++i) {
            const bool linked = i < kMaxLinked;
            if (to[i].type != Address::IPv4 && to[i].type != Address::IPv6) {
                if (linked) lastSlots_[i] = kNone;
                continue;
            }
            if (size_ == kBurstSlots) {
                // The arena keeps its contents: `held` may be a copy still needed by this list.
                Send();
                chain = false;
                whole = false;
            }
            const uint32_t slot = size_++;
            slots_[slot] = Slot{to[i], held, length, kNone};
            if (linked) {
                const uint32_t previous = lastSlots_[i];
                // Compared too: a list freed and another built at its place is another list.
                if (chain && previous != kNone && slots_[previous].to == to[i]) {
                    slots_[previous].next = slot;
                }
                lastSlots_[i] = slot;
            }
        }
        lastList_ = whole && count <= kMaxLinked ? to : nullptr;
        lastCount_ = count;
    }

    void Flush() {
        Send();
        used_ = 0;
    }

private:
    static constexpr uint32_t kNone = UINT32_MAX;

    struct Slot {
        Address to;
        const uint8_t* data;
        uint16_t length;
        uint32_t next;  // the slot of the same list position in the following call, or kNone
    };

    bool IsReceived(const uint8_t* data, uint16_t length) const {
        const auto at = reinterpret_cast<uintptr_t>(data);
        return at >= received_ && at - received_ + length <= receivedSize_;
    }

    static bool HasRepeats(const Address* to, uint32_t count) {
        for (uint32_t i = 1; i < count; ++i) {
            for (uint32_t j = 0; j < i; ++j) {
                if (to[i] == to[j]) return true;
            }
        }
        return false;
    }

    // The slot that continues the message starting at slot `first` and ending at `last`, which
    // holds `segments` datagrams of `bytes` in all; kNone when the message ends there. Every
    // segment but the last has the first one's size.
    uint32_t Next(uint32_t first, uint32_t last, uint32_t segments, size_t bytes,
                  uint32_t count) const {
        uint32_t next = slots_[last].next;
        if (next == kNone && last + 1 < count) next = last + 1;
        if (next == kNone || placed_[next]) return kNone;
        const uint16_t segment = slots_[first].length;
        const bool joins = segments < Common::kMaxUdpSegments &&
                           segment <= Common::kMaxUdpSegment && slots_[last].length == segment &&
                           slots_[next].length <= segment &&
                           bytes + slots_[next].length <= Common::kMaxUdpSegmented &&
                           slots_[next].to == slots_[first].to;
        return joins ? next : kNone;
    }

    // Builds the messages of the queued slots, in the order of their first slots; returns
    // their number.
    uint32_t Build(uint32_t count) {
        std::fill_n(placed_, count, false);
        uint32_t messages = 0;
        uint32_t held = 0;  // iovecs filled
        for (uint32_t first = 0; first < count; ++first) {
            if (placed_[first]) continue;
            mmsghdr& m = msgs_[messages];
            m = mmsghdr{};
            SetName(m.msg_hdr, slots_[first].to);
            m.msg_hdr.msg_iov = &iov_[held];
            first_[messages] = held;
            uint32_t segments = 0;
            size_t bytes = 0;
            for (uint32_t s = first; s != kNone;) {
                placed_[s] = true;
                order_[held] = s;
                iov_[held++] = {const_cast<uint8_t*>(slots_[s].data), slots_[s].length};
                ++segments;
                bytes += slots_[s].length;
                s = segmented_ ? Next(first, s, segments, bytes, count) : kNone;
            }
            m.msg_hdr.msg_iovlen = segments;
            if (segments > 1)
                Common::SetUdpSegment(m.msg_hdr, control_[messages], slots_[first].length);
            ++messages;
        }
        return messages;
    }

    void Send() {
        const uint32_t count = size_;
        size_ = 0;
        lastList_ = nullptr;  // the slots are gone: nothing to chain to
        if (count == 0) return;
        SendGuard guard(socket_);
        if (!guard) return;
        const int fd = socket_.fd_.load(std::memory_order_relaxed);
        const uint32_t messages = Build(count);
        uint32_t sent = 0;
        while (sent < messages) {
            const int rc = SendMessages(fd, msgs_ + sent, messages - sent);
            if (rc > 0) {
                sent += static_cast<uint32_t>(rc);
                continue;
            }
            const int err = rc == 0 ? 0 : errno;
            if (err == EPIPE && !socket_.running_.load()) return;
            if (msgs_[sent].msg_hdr.msg_iovlen > 1 && Common::RefusesUdpSegments(err)) {
                // No checksum offload on the route, a path MTU below the segment, or an old
                // system: nothing is lost, the datagrams go one by one.
                segmented_ = false;
                // A refusal after part of the batch had left was also kept as the socket's
                // pending error; it is no fault of the next receive.
                int pending = 0;
                socklen_t size = sizeof(pending);
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size);
                socket_.error_->warn(
                    "UDPSocket[{0}] segmented send refused: {1}, port: {2}; sending datagram by "
                    "datagram",
                    fd, err, socket_.port_.load());
            } else {
                socket_.LogBatchError(fd, err, count - first_[sent]);
            }
            for (uint32_t i = first_[sent]; i < count; ++i) {
                const Slot& slot = slots_[order_[i]];
                socket_.SendNow(slot.data, slot.length, slot.to);
            }
            return;
        }
    }

    UDPSocket& socket_;
    std::unique_ptr<uint8_t[]> arena_;
    size_t used_ = 0;
    const uintptr_t received_;
    const size_t receivedSize_;
    bool segmented_;
    Slot slots_[kBurstSlots];
    uint32_t size_ = 0;
    // The list of the previous call and, for each position, its slot.
    const Address* lastList_ = nullptr;
    uint32_t lastCount_ = 0;
    bool listChecked_ = false;
    bool listDistinct_ = false;
    uint32_t lastSlots_[kMaxLinked];
    // Built by Build: the messages, their iovecs, each message's first iovec, each iovec's slot.
    bool placed_[kBurstSlots];
    mmsghdr msgs_[kBurstSlots];
    iovec iov_[kBurstSlots];
    uint32_t first_[kBurstSlots];
    uint32_t order_[kBurstSlots];
    // Zeroed once: the padding after each segment size is never written and goes out as 0.
    alignas(cmsghdr) uint8_t control_[kBurstSlots][Common::kUdpSegmentControl] = {};
};

UDPSocket::UDPSocket(ReceiveCallback callback)
    : callback_(std::move(callback)),
      system_(GetLogger(Common::kSystemLogger)),
      error_(GetLogger(Common::kErrorLogger)) {}

UDPSocket::~UDPSocket() {
    if (running_.load()) Stop();
}

void UDPSocket::Start(Address::Type type, unsigned short port) { Launch(type, port, false); }

void UDPSocket::StartOnLoopback(unsigned short port) { Launch(Address::IPv4, port, true); }

void UDPSocket::Launch(Address::Type type, unsigned short port, bool loopback) {
    if (running_.load()) return;
    if (!Open(type, port, loopback)) return;

    running_.exchange(true);
    thread_ =
        std::thread([this, name = "UDPSocket[" + std::to_string(fd_.load()) + "] receive thread"] {
            Common::RunGuardedThread(name, [this] { run(); });
        });
    RaisePriority();
    system_->info("UDPSocket[{0}] started, port: {1}", fd_.load(), port_.load());
}

bool UDPSocket::Open(Address::Type type, unsigned short port, bool loopback) {
    const bool v6 = type == Address::IPv6;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        const int err = errno;
        if (v6) {
            error_->critical("UDPSocket[null] IPv6 Start() error: {0}, port: {1}", err, port);
        } else {
            error_->critical("UDPSocket[null] IPv4 Start() error: {0}, port: {1}", err, port);
        }
        return false;
    }
    fd_.store(fd);

    if (v6) {
        const int off = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
            error_->critical("UDPSocket[{0}] Start() IPv6 IPV6_V6ONLY set error: {1}, port: {2}",
                             fd, errno, port);
            CloseFailed();
            return false;
        }
    }

    int rc;
    if (v6) {
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        any.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
    } else {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
        any.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
    }
    if (rc != 0) {
        const int err = errno;
        if (v6) {
            error_->critical("UDPSocket[{0}] Start() IPv6 bind error: {1}, port: {2}", fd, err,
                             port);
        } else {
            error_->critical("UDPSocket[{0}] Start() IPv4 bind error: {1}, port: {2}", fd, err,
                             port);
        }
        CloseFailed();
        return false;
    }

    sockaddr_storage bound{};
    socklen_t boundLength = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
        error_->critical("UDPSocket[{0}] Start() getsockname error: {1}, port: {2}", fd, errno,
                         port);
        CloseFailed();
        return false;
    }
    port_.store(Address(&bound).getPort());

    const int size = kSocketBufferSize;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        error_->critical("UDPSocket[{0}] Start() SO_RCVBUF setting error: {1}, port: {2}", fd,
                         errno, port_.load());
        CloseFailed();
        return false;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
        error_->critical("UDPSocket[{0}] Start() SO_SNDBUF setting error: {1}, port: {2}", fd,
                         errno, port_.load());
        CloseFailed();
        return false;
    }
    const int tos = kLowDelayTos;
    if (::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) != 0) {
        // Only a lost hint to the network; the socket works without it.
        error_->warn("UDPSocket[{0}] Start() IP_TOS setting error: {1}, port: {2}", fd, errno,
                     port_.load());
    }
    return true;
}

// A failed start closes its descriptor at once: nothing else has seen it.
void UDPSocket::CloseFailed() { ::close(fd_.exchange(0)); }

void UDPSocket::RaisePriority() {
    int policy = 0;
    sched_param param{};
    const pthread_t handle = thread_.native_handle();
    int rc = ::pthread_getschedparam(handle, &policy, &param);
    if (rc == 0) {
        param.sched_priority = ::sched_get_priority_max(policy);
        rc = ::pthread_setschedparam(handle, policy, &param);
    }
    // Without CAP_SYS_NICE a real-time policy cannot be raised; the socket works as it is, so
    // say so once per process and go on.
    static std::atomic<bool> reported{false};
    if (rc != 0 && !reported.exchange(true)) {
        error_->warn("UDPSocket[{0}] receive thread priority not raised: {1}", fd_.load(), rc);
    }
}

void UDPSocket::Stop() {
    if (!running_.exchange(false)) return;
    const int fd = fd_.load();
    // Shutdown (not close) wakes the receive thread out of recvmmsg with empty datagrams while
    // the descriptor stays valid for it and for senders still inside a send call.
    ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    while (users_.load() != 0) std::this_thread::yield();
    system_->info("UDPSocket[{0}] ended, port: {1}", fd, port_.load());
    ::close(fd);
    fd_.store(0);
}

void UDPSocket::run() {
    const int fd = fd_.load();
    const uint16_t localPort = port_.load();
    // Buffers on the heap: a socket's thread is one of many, and its stack stays small.
    const auto buffers = std::make_unique<uint8_t[]>(kReceiveBufferSize * kReceiveBurst);
    sockaddr_storage from[kReceiveBurst];
    iovec iov[kReceiveBurst];
    mmsghdr msgs[kReceiveBurst];
    for (unsigned i = 0; i < kReceiveBurst; ++i) {
        iov[i] = {buffers.get() + i * kReceiveBufferSize, kReceiveBufferSize};
    }
    // On the heap with the buffers: it holds the burst's messages ready for sendmmsg.
    const auto burst =
        std::make_unique<Burst>(*this, fd, buffers.get(), kReceiveBufferSize * kReceiveBurst);
    // What the log names when the callback throws: that datagram is lost, the next is delivered.
    const std::string callbackName = "UDPSocket[" + std::to_string(fd) + "] receive callback";
    burstOwner_ = this;
    while (running_.load(std::memory_order_relaxed)) {
        for (unsigned i = 0; i < kReceiveBurst; ++i) {
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // Blocks for the first datagram, then takes what else is waiting without blocking.
        const int n = ::recvmmsg(fd, msgs, kReceiveBurst, MSG_WAITFORONE, nullptr);
        if (n > 0) {
            // Sends that code below puts off to the burst's end (the media bridge's, to its
            // browsers) leave when this scope closes, after the socket's own.
            Common::BurstScope scope;
            burst_ = burst.get();
            for (int i = 0; i < n; ++i) {
                // 0 bytes: an empty datagram or the wake-up of Stop.
                if (msgs[i].msg_len == 0) continue;
                const Address sender(&from[i]);
                Common::RunGuarded(callbackName, [&] {
                    callback_(static_cast<const uint8_t*>(iov[i].iov_base),
                              static_cast<uint16_t>(msgs[i].msg_len), sender, localPort);
                });
            }
            burst_ = nullptr;
            burst->Flush();
            continue;
        }
        const int err = n == 0 ? 0 : errno;
        // 0: the wake-up of Stop; EINTR, ECONNRESET: nothing lost.
        if (err == 0 || err == EINTR || err == ECONNRESET) continue;
        uint64_t suppressed = 0;
        if (recvErrors_.Allow(suppressed)) {
            if (suppressed != 0) {
                error_->critical("UDPSocket[{0}] {1} more receive errors not logged", fd,
                                 suppressed);
            }
            error_->critical("UDPSocket[{0}] recvfrom() error: {1}", fd, err);
        }
    }
    burstOwner_ = nullptr;
}

void UDPSocket::Send(const uint8_t* data, uint16_t length, const Address& to, uint16_t) {
    if (burst_ != nullptr && burstOwner_ == this) {
        burst_->Add(data, length, &to, 1);
        return;
    }
    SendNow(data, length, to);
}

void UDPSocket::SendNow(const uint8_t* data, uint16_t length, const Address& to) {
    msghdr msg{};
    if (!SetName(msg, to)) return;
    SendGuard guard(*this);
    if (!guard) return;
    const int fd = fd_.load(std::memory_order_relaxed);
    if (::sendto(fd, data, length, kSendFlags, static_cast<const sockaddr*>(msg.msg_name),
                 msg.msg_namelen) != -1) {
        return;
    }
    const int err = errno;
    // A send that raced Stop's shutdown is not a fault of the receiver.
    if (err == EPIPE && !running_.load()) return;
    uint64_t suppressed = 0;
    if (!sendErrors_.Allow(suppressed)) return;
    if (suppressed != 0) {
        error_->critical("UDPSocket[{0}] {1} more send errors not logged", fd, suppressed);
    }
    if (to.type == Address::IPv6) {
        error_->critical("UDPSocket[{0}] Send() IPv6 error: {1}, receiver: {2}, socket port: {3}",
                         fd, err, to.toString(), port_.load());
    } else {
        error_->critical("UDPSocket[{0}] Send() IPv4 error: {1}, receiver: {2}, socket port: {3}",
                         fd, err, to.toString(), port_.load());
    }
}

void UDPSocket::SendFallback(const uint8_t* data, uint16_t length, const Address* to, uint32_t from,
                             uint32_t count, uint16_t port) {
    for (uint32_t i = from; i < count; ++i) SendNow(data, length, to[i]);
}

void UDPSocket::LogBatchError(int fd, int err, uint32_t remaining) {
    uint64_t suppressed = 0;
    if (!sendErrors_.Allow(suppressed)) return;
    if (suppressed != 0) {
        error_->critical("UDPSocket[{0}] {1} more send errors not logged", fd, suppressed);
    }
    error_->critical(
        "UDPSocket[{0}] SendBatch() error: {1}, remaining receivers: {2}, socket port: {3}", fd,
        err, remaining, port_.load());
}

uint32_t UDPSocket::SendBatch(const uint8_t* data, uint16_t length, const Address* to,
                              uint32_t count, uint16_t port) {
    if (data == nullptr || length == 0 || to == nullptr || count == 0) return 0;
    if (burst_ != nullptr && burstOwner_ == this && running_.load(std::memory_order_relaxed)) {
        burst_->Add(data, length, to, count);
        return count;
    }
    return SendBatchNow(data, length, to, count, port);
}

uint32_t UDPSocket::SendBatchNow(const uint8_t* data, uint16_t length, const Address* to,
                                 uint32_t count, uint16_t port) {
    SendGuard guard(*this);
    if (!guard) return 0;
    const int fd = fd_.load(std::memory_order_relaxed);

    // One buffer shared by every message of the batch; all of it lives on this stack.
    iovec iov{const_cast<uint8_t*>(data), length};
    mmsghdr msgs[kMaxBatch];
    uint32_t sent = 0;
    while (sent < count) {
        const uint32_t chunk = std::min(count - sent, kMaxBatch);
        for (uint32_t i = 0; i < chunk; ++i) {
            msghdr& msg = msgs[i].msg_hdr;
            msg = msghdr{};
            msgs[i].msg_len = 0;
            if (!SetName(msg, to[sent + i])) {
                SendFallback(data, length, to, sent, count, port);
                return count;
            }
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
        }
        const int rc = SendMessages(fd, msgs, chunk);
        if (rc <= 0) {
            const int err = rc == 0 ? 0 : errno;
            if (err == EPIPE && !running_.load()) return sent;
            LogBatchError(fd, err, count - sent);
            SendFallback(data, length, to, sent, count, port);
            return count;
        }
        sent += static_cast<uint32_t>(rc);
    }
    return sent;
}

}  // namespace Transport
