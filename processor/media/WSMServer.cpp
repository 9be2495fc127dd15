/*
 * Carries media between WebSocket sessions and the relays of this process through one loopback UDP
 * socket per SSRC. On the way out, Send checks the frame, finds or makes the SSRC's binding and
 * sends the payload from its socket. On the way back, the socket's receive thread enters SendToWS,
 * which goes from local port to SSRC to session and writes a frame. Callers and receive threads
 * share the maps in Impl under one lock; datagrams, session writes and socket stops happen after
 * it is released. A binding keeps its session alive until EndSession or the destructor drops it.
 */
#include "processor/media/WSMServer.h"

#include <arpa/inet.h>
#include <spdlog/spdlog.h>

#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/LogThrottle.h"
#include "common/Logger.h"
#include "common/SourceLog.h"
#include "processor/IWSSession.h"
#include "processor/media/TranslatorPool.h"
#include "transport/PacketType.h"
#include "transport/ProxyPorts.h"
#include "transport/UDPSocket.h"

namespace Processor {

namespace {

constexpr uint8_t kChannel = 1;

// Each byte is widened to uint32_t before the shift, because a byte of 0x80 or more shifted by 24
// as a plain int would run into the sign bit. The bytes 00 01 E2 40 give 123456.
uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

Transport::Address Loopback(uint16_t port) {
    Transport::Address a;
    a.type = Transport::Address::IPv4;
    a.ipv4.sin_family = AF_INET;
    a.ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.ipv4.sin_port = htons(port);
    return a;
}

bool IsLoopback(const Transport::Address& a) {
    if (a.type == Transport::Address::IPv4) {
        return (ntohl(a.ipv4.sin_addr.s_addr) >> 24) == 127;
    }
    return false;
}

}  // namespace

// Two lookups are kept in step: `sockets` leads from an SSRC to its binding, `ports` from a
// socket's own port back to the SSRC. Whoever changes one must change the other, and the session's
// count, under the same write lock. The receive callbacks hold a plain pointer to this object, so
// the sockets have to be stopped before it is destroyed.
struct WSMServer::Impl {
    // Copied out of the map, so that a caller can go on using session and socket after releasing
    // the lock even when EndSession erases the entry meanwhile. A null socket means that there is
    // no binding.
    struct Binding {
        Session session;
        std::shared_ptr<Transport::UDPSocket> socket;
    };

    explicit Impl(const TranslatorPool& pool)
        : pool(pool),
          system(Common::GetLogger(Common::kSystemLogger)),
          error(Common::GetLogger(Common::kErrorLogger)) {}

    // With `lock` held for writing. Empty binding when a limit refuses a new one.
    Binding CreateSocket(const Session& session, uint32_t ssrc);
    // Receive thread of a binding's socket.
    void SendToWS(const uint8_t* data, uint16_t length, const Transport::Address& from,
                  uint16_t localPort);
    // A line about a frame of `session` (at most a few per session and window).
    void Warn(const IWSSession* session, const char* what, uint64_t value);

    const TranslatorPool& pool;
    mutable std::shared_mutex lock;
    std::unordered_map<uint32_t, Binding> sockets;             // guarded by lock
    std::unordered_map<uint16_t, uint32_t> ports;              // guarded by lock
    // The pointer serves as a key and is not dereferenced; the entry must go with the session's
    // bindings, or a later session at the same address would inherit the count.
    std::unordered_map<const IWSSession*, size_t> perSession;  // guarded by lock
    Common::SourceLogThrottle warnings;  // keyed by session, or by local port for datagrams
    std::shared_ptr<spdlog::logger> system;
    std::shared_ptr<spdlog::logger> error;
};

void WSMServer::Impl::Warn(const IWSSession* session, const char* what, uint64_t value) {
    uint64_t suppressed = 0;
    if (warnings.Allow(Common::SourceKey(session), suppressed)) {
        error->warn("WSMServer :: {0}: {1} (suppressed: {2})", what, value, suppressed);
    }
}

WSMServer::Impl::Binding WSMServer::Impl::CreateSocket(const Session& session, uint32_t ssrc) {
    // Looked up again because Send released the read lock before taking the write lock, and
    // another thread may have bound the SSRC in between. The binding found may belong to a
    // different session, which Send checks afterwards.
    if (auto it = sockets.find(ssrc); it != sockets.end()) return it->second;
    size_t& count = perSession[session.get()];
    if (count >= kMaxSocketsPerSession || sockets.size() >= kMaxSockets) {
        // The lookup above inserts a zero count for a session without bindings; it is removed here
        // so that a refused session leaves no entry behind. `count` refers into the map and must
        // not be used after the erase.
        if (count == 0) perSession.erase(session.get());
        Warn(session.get(), "binding refused, socket limit reached for ssrc", ssrc);
        return {};
    }
    auto socket = std::make_shared<Transport::UDPSocket>(
        [this](const uint8_t* data, uint16_t length, const Transport::Address& from,
               uint16_t localPort) { SendToWS(data, length, from, localPort); });
    // Its only peers are the relays of this process, which it reaches on loopback.
    socket->StartOnLoopback(0);
    Binding b{session, socket};
    sockets.emplace(ssrc, b);
    ++count;
    const uint16_t port = socket->GetBindedPort();
    // A socket that reports port 0 is entered neither in `ports` nor in ProxyPorts, and EndSession
    // makes the same test before it removes them.
    if (port != 0) {
        ports[port] = ssrc;
        // What it sends reaches the relay from this host, whoever the client is.
        Transport::ProxyPorts::Add(port);
    }
    system->trace("WSMServer :: Created new socket[{}] for ssrc: {}, session: {}", port, ssrc,
                  reinterpret_cast<uintptr_t>(session.get()));
    return b;
}

void WSMServer::Impl::SendToWS(const uint8_t* data, uint16_t length, const Transport::Address& from,
                               uint16_t localPort) {
    // Only the relay answers on these sockets; anything else that finds the port is dropped
    // before a word is logged about it.
    if (!IsLoopback(from) || !pool.IsRelayPort(from.getPort())) return;
    // Keeps frames towards the client within the bound Send applies to those from it: at most 2048
    // bytes of payload, 2058 with the header.
    if (length > kMaxPayload) {
        Common::LogFromSource(warnings, localPort, *error, spdlog::level::critical,
                              "WSMServer::SendToWS, too big input: {}, address: {}, dest port: {}",
                              length, from.toString(), localPort);
        return;
    }
    Session session;
    uint32_t ssrc = 0;
    {
        // The session is copied under the read lock and written to after it is released, so a slow
        // write does not hold up threads that want to bind or end sessions.
        std::shared_lock guard(lock);
        if (auto p = ports.find(localPort); p != ports.end()) ssrc = p->second;
        if (auto s = sockets.find(ssrc); s != sockets.end()) session = s->second.session;
    }
    if (!session) {
        Common::LogFromSource(warnings, localPort, *error, spdlog::level::err,
                              "WSMServer :: can't find session for ssrc: {0:d}", ssrc);
        return;
    }
    const uint16_t port = from.getPort();
    const int type = Transport::GetPacketType(data, length);
    // The zero fill also supplies the reserved byte 1, which is not set below. Port 5000 (0x1388)
    // becomes 0x13 in byte 6 and 0x88 in byte 7.
    std::string frame(kHeader + length, '\0');
    frame[0] = static_cast<char>(kChannel);
    frame[2] = static_cast<char>(ssrc >> 24);
    frame[3] = static_cast<char>(ssrc >> 16);
    frame[4] = static_cast<char>(ssrc >> 8);
    frame[5] = static_cast<char>(ssrc);
    frame[6] = static_cast<char>(port >> 8);
    frame[7] = static_cast<char>(port);
    frame[8] = 0;
    frame[9] = static_cast<char>(type);
    std::copy(data, data + length, frame.begin() + kHeader);
    session->write(std::move(frame));
}

WSMServer::WSMServer(const TranslatorPool& pool) : impl_(std::make_unique<Impl>(pool)) {}

WSMServer::~WSMServer() {
    // The sockets are gathered under the lock and stopped after it, since their receive threads
    // take the same lock in SendToWS. Impl is still alive at that point, as the callbacks require.
    std::vector<std::shared_ptr<Transport::UDPSocket>> stopping;
    {
        std::unique_lock guard(impl_->lock);
        for (auto& [ssrc, b] : impl_->sockets) stopping.push_back(b.socket);
        for (const auto& [port, ssrc] : impl_->ports) Transport::ProxyPorts::Remove(port);
        impl_->sockets.clear();
        impl_->ports.clear();
        impl_->perSession.clear();
    }
    for (auto& s : stopping) s->Stop();
}

WSMServer::Outcome WSMServer::Send(const Session& session, std::string_view frame,
                                   const std::function<bool()>& admit) {
    // The header's length is checked first: it makes the subtraction below safe from wrapping
    // around and the reads of bytes 2 to 7 stay inside the frame.
    if (!session || frame.size() < kHeader) return Outcome::Dropped;
    if (frame.size() - kHeader > kMaxPayload) {
        Common::LogFromSource(impl_->warnings, LogSource(session.get()), *impl_->error,
                              spdlog::level::warn, "WSMServer::Send, too big media payload: {}",
                              frame.size());
        return Outcome::Dropped;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
    const uint32_t ssrc = Be32(bytes + 2);
    const uint16_t port = static_cast<uint16_t>((uint16_t{bytes[6]} << 8) | bytes[7]);
    // Checked before any binding is looked up or made, so a frame with a wrong port costs neither
    // a socket nor a call to `admit`.
    if (!impl_->pool.IsRelayPort(port)) {
        impl_->Warn(session.get(), "frame names a port that is no relay port", port);
        return Outcome::Dropped;
    }
    Impl::Binding binding;
    {
        std::shared_lock guard(impl_->lock);
        if (auto it = impl_->sockets.find(ssrc); it != impl_->sockets.end()) binding = it->second;
    }
    bool created = false;
    if (!binding.socket) {
        // `admit` runs with no lock held, so the caller's test may take locks of its own without
        // an order between them and this one.
        if (!admit()) return Outcome::Dropped;
        std::unique_lock guard(impl_->lock);
        // Decided under the same write lock as the creation, so of two threads racing on a new
        // SSRC just one reports SentOnNewBinding.
        created = impl_->sockets.find(ssrc) == impl_->sockets.end();
        binding = impl_->CreateSocket(session, ssrc);
    }
    if (!binding.socket) return Outcome::Dropped;
    // Applies to bindings found and to those just made by another thread: an SSRC stays with the
    // session that bound it first until that session ends.
    if (binding.session != session) {
        impl_->Warn(session.get(), "frame names an ssrc bound to another session", ssrc);
        return Outcome::Dropped;
    }
    if (!binding.socket->Runned()) return Outcome::Dropped;
    binding.socket->Send(bytes + kHeader, static_cast<uint16_t>(frame.size() - kHeader),
                         Loopback(port));
    return created ? Outcome::SentOnNewBinding : Outcome::Sent;
}

void WSMServer::EndSession(const Session& session) {
    if (!session) return;
    std::vector<std::shared_ptr<Transport::UDPSocket>> stopping;
    {
        std::unique_lock guard(impl_->lock);
        // The map is keyed by SSRC, so the session's bindings are found by walking all of them, at
        // most kMaxSockets. `erase` returns the next position, hence the increment only on the
        // entries that stay.
        for (auto it = impl_->sockets.begin(); it != impl_->sockets.end();) {
            if (it->second.session != session) {
                ++it;
                continue;
            }
            const uint16_t port = it->second.socket->GetBindedPort();
            impl_->system->trace("WSMServer[{}] :: EndSession :: (ssrc: {})",
                                 reinterpret_cast<uintptr_t>(session.get()), it->first);
            if (port != 0) {
                impl_->ports.erase(port);
                Transport::ProxyPorts::Remove(port);  // while the socket still holds the port
            }
            stopping.push_back(it->second.socket);
            it = impl_->sockets.erase(it);
        }
        impl_->perSession.erase(session.get());
    }
    for (auto& s : stopping) s->Stop();
    impl_->system->debug("WSMServer[{0}] :: ended session",
                         reinterpret_cast<uintptr_t>(session.get()));
}

size_t WSMServer::GetSocketCount() const {
    std::shared_lock guard(impl_->lock);
    return impl_->sockets.size();
}

}  // namespace Processor
