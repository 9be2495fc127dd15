#include "rtc/bridge/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "common/Logger.h"
#include "common/RunGuarded.h"
#include "transport/LocalEndpoint.h"
#include "transport/LocalEndpoints.h"

namespace RTC {

namespace {
constexpr size_t kMaxDatagram = 32768;  // the bridge's own limit; larger ones are dropped
constexpr unsigned kBatch = 32;         // datagrams per recvmmsg
constexpr int kEvents = 64;             // ready sockets per wake-up
// Receive threads shared by every loopback socket of the process. One thread forwards well over
// 100,000 packets/s; the second spreads the fan-out of many peers over two cores.
constexpr unsigned kPollers = 2;
// The translator sends a packet to every peer at once: room for bursts while the receive
// threads work through the others (the kernel caps it at net.core.rmem_max).
constexpr int kReceiveBuffer = 1 << 20;

in_addr ResolveIpv4(const std::string& host) {
    in_addr addr{};
    if (inet_pton(AF_INET, host.c_str(), &addr) == 1) return addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
        throw std::runtime_error("cannot resolve translator host " + host);
    }
    addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return addr;
}

// One receive thread: waits on its sockets with epoll and drains each ready one.
class Poller {
public:
    explicit Poller(unsigned index) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("loopback poller: no epoll");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;  // the wake-up; sockets count from 1
        epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
        thread_ = std::thread([this] { Common::RunGuardedThread("bridge receive", [this] { Run(); }); });
        pthread_setname_np(thread_.native_handle(),
                           ("bridge-recv-" + std::to_string(index)).c_str());
    }
    ~Poller() {
        stop_ = true;
        const uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        close(wake_);
        close(epoll_);
    }

    uint64_t Add(LoopbackSocket* socket, int fd) {
        std::lock_guard lock(mutex_);
        const uint64_t key = ++nextKey_;
        sockets_[key] = socket;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = key;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            sockets_.erase(key);
            throw std::runtime_error(std::string("loopback socket: epoll: ") + std::strerror(errno));
        }
        return key;
    }

    // Once this returns, the socket's callback is not running and will not run again.
    void Remove(uint64_t key, int fd) {
        {
            std::lock_guard lock(mutex_);
            sockets_.erase(key);
            epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        }
        if (std::this_thread::get_id() == thread_.get_id()) return;
        // A wake-up already dispatching this socket finishes before we go on.
        std::lock_guard wait(dispatch_);
    }

private:
    void Run() {
        std::array<epoll_event, kEvents> events{};
        while (!stop_) {
            const int n = epoll_wait(epoll_, events.data(), kEvents, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::lock_guard dispatching(dispatch_);
            for (int i = 0; i < n; ++i) {
                const uint64_t key = events[static_cast<size_t>(i)].data.u64;
                if (key == 0) continue;
                LoopbackSocket* socket = nullptr;
                {
                    std::lock_guard lock(mutex_);
                    if (auto it = sockets_.find(key); it != sockets_.end()) socket = it->second;
                }
                if (socket) Common::RunGuarded("bridge receive", [socket] { socket->Drain(); });
            }
        }
    }

    int epoll_ = -1;
    int wake_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // guards sockets_ and nextKey_
    std::unordered_map<uint64_t, LoopbackSocket*> sockets_;
    uint64_t nextKey_ = 0;
    std::mutex dispatch_;  // held by the thread while it dispatches one wake-up
    std::thread thread_;
};

std::array<Poller*, kPollers> Pollers() {
    static std::array<std::unique_ptr<Poller>, kPollers> pollers = [] {
        std::array<std::unique_ptr<Poller>, kPollers> made;
        for (unsigned i = 0; i < kPollers; ++i) made[i] = std::make_unique<Poller>(i);
        return made;
    }();
    std::array<Poller*, kPollers> out{};
    for (unsigned i = 0; i < kPollers; ++i) out[i] = pollers[i].get();
    return out;
}

std::atomic<unsigned> g_nextPoller{0};

}  // namespace

LoopbackSocket::LoopbackSocket(ReceiveCallback callback)
    : callback_([cb = std::move(callback)](const uint8_t* data, size_t size,
                                           const Common::RtpHeader*) { cb(data, size); }) {}

LoopbackSocket::LoopbackSocket(RtpReceiveCallback callback) : callback_(std::move(callback)) {}

LoopbackSocket::~LoopbackSocket() { Stop(); }

void LoopbackSocket::Start(const std::string& host, uint16_t port) {
    if (running_.load()) return;
    const in_addr target = ResolveIpv4(host.empty() ? "127.0.0.1" : host);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr = target;
    remote.sin_port = htons(port);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("loopback socket: ") + std::strerror(err));
    }
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    port_.store(ntohs(local.sin_port));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &remote.sin_addr, text, sizeof text);
    receiver_ = std::string(text) + ":" + std::to_string(port);
    endpoint_ = std::make_shared<Transport::LocalEndpoint>(local, remote, callback_);
    fd_.store(fd);
    running_.store(true);
    poller_ = g_nextPoller.fetch_add(1, std::memory_order_relaxed) % kPollers;
    try {
        registration_ = Pollers()[poller_]->Add(this, fd);
    } catch (...) {
        running_.store(false);
        endpoint_->Close();
        fd_.store(-1);
        ::close(fd);
        throw;
    }
    Transport::LocalEndpoints::Register(endpoint_);
}

void LoopbackSocket::Stop() {
    if (!running_.exchange(false)) return;
    // No sender finds it any more; a sender that already holds it finds it closed once Close
    // has waited out the deliveries in progress (direct ones and the receive thread's alike).
    Transport::LocalEndpoints::Unregister(*endpoint_);
    endpoint_->Close();
    const int fd = fd_.load();
    Pollers()[poller_]->Remove(registration_, fd);
    fd_.store(-1);
    // A sender admitted before running_ was cleared may still be inside send() on this number.
    while (senders_.load() != 0) std::this_thread::yield();
    ::close(fd);
}

bool LoopbackSocket::Send(const uint8_t* data, size_t size) {
    struct Admission {
        std::atomic<uint32_t>& senders;
        explicit Admission(std::atomic<uint32_t>& s) : senders(s) { senders.fetch_add(1); }
        ~Admission() { senders.fetch_sub(1); }
    } admission(senders_);
    if (!running_.load()) return false;
    const int fd = fd_.load();
    if (fd < 0) return false;
    if (::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(size))
        return true;
    const int err = errno;
    uint64_t suppressed = 0;
    if (sendErrors_.Allow(suppressed)) {
        const auto error = Common::GetLogger(Common::kErrorLogger);
        if (suppressed != 0)
            error->critical("UDPSocket[{0}] {1} more send errors not logged", fd, suppressed);
        error->critical("UDPSocket[{0}] Send() IPv4 error: {1}, receiver: {2}, socket port: {3}",
                        fd, err, receiver_, port_.load());
    }
    errno = err;
    return false;
}

void LoopbackSocket::Drain() {
    // One receive thread drains one socket at a time: the buffers are the thread's own, made once.
    thread_local std::unique_ptr<uint8_t[]> storage(new uint8_t[kBatch * kMaxDatagram]);
    uint8_t* const buffers = storage.get();
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    const int fd = fd_.load(std::memory_order_relaxed);
    if (fd < 0) return;
    // Held for the wake-up: the endpoint outlives a callback that lets the socket go.
    const std::shared_ptr<Transport::LocalEndpoint> endpoint = endpoint_;
    while (running_.load(std::memory_order_relaxed)) {
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i] = {buffers + i * kMaxDatagram, kMaxDatagram};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;  // nothing left (or an error the next wake-up sees again)
        for (int i = 0; i < n; ++i) {
            if (msgs[i].msg_len > 0 && !(msgs[i].msg_hdr.msg_flags & MSG_TRUNC))
                endpoint->Deliver(buffers + i * kMaxDatagram, msgs[i].msg_len);
        }
        if (static_cast<unsigned>(n) < kBatch) return;
    }
}

}  // namespace RTC
