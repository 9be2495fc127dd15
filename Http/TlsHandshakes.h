#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "Http/ConnectionLimiter.h"
#include "Http/PeerKey.h"
#include "common/PlaceCounter.h"

namespace Common {
class TimeSource;
}

namespace Http {

// TLS handshakes in progress, in total and per peer address (PeerKey). A connection in its
// handshake holds the TLS stream's state (about 40 KB with OpenSSL's buffers, against a few KB
// for a connection that waits for its request in clear), so their number is bounded well below
// the connection limit. A handshake holds its turn from the moment its TLS stream is made (once
// the first record of its ClientHello is in) until the handshake ends.
//
// The total makes room: a handshake shows no progress until it ends (its peer has all it needs
// from the server's first flight), so past the total the one that has waited longest gives way
// to the newcomer, whatever its address, and the newcomer has its place at once: whole
// ClientHellos that are never followed up cannot keep other clients out. At its address's bound a
// newcomer is closed at once: one address holds at most its share. Thread-safe.
class TlsHandshakes {
public:
    struct Limits {
        std::size_t total = 0;       // at least 1
        std::size_t perAddress = 0;  // 0: no bound per address
    };
    // The most handshakes in progress in total, and from one address: 1024 in total are filled
    // by 32 addresses at their share.
    static constexpr std::size_t kMaxTotal = 1024;
    static constexpr std::size_t kMaxPerAddress = 32;

    // For the connection limits: a quarter of the connections in total (at least 1, at most
    // kMaxTotal), and per address kMaxPerAddress, or the connections one address may hold when
    // that is fewer.
    static Limits For(const ConnectionLimiter::Limits& connections);

    // One handshake's place; destruction or End gives it back. A default-built turn holds none.
    class Turn {
    public:
        Turn() = default;
        explicit operator bool() const { return static_cast<bool>(place_); }
        void End() { place_.Release(); }
        // From now on the handshake may give way to a newcomer through close (called from any
        // thread, without a lock held: it only posts the close to the connection's thread).
        // False when it has given way already: the connection must then close itself.
        bool MayGiveWay(std::function<void()> close) { return place_.HandOver(std::move(close)); }

    private:
        friend class TlsHandshakes;
        Common::PlaceCounter::Place place_;
    };

    // time: where the turns read the clock (steady_clock when null); it must outlive them.
    explicit TlsHandshakes(Limits limits, const Common::TimeSource* time = nullptr);
    ~TlsHandshakes();

    // The bounds the front end's connections share (set at start from the connection limits;
    // until then generous ones).
    static TlsHandshakes& Shared();
    void SetLimits(Limits limits);
    Limits limits() const;

    // A place for a handshake of peer, or an empty turn when the address's bound is reached, or
    // the total with no handshake there to give way.
    Turn TryBegin(const PeerKey& peer);
    std::size_t InProgress() const;
    // Handshakes closed to make room since the start.
    std::uint64_t GaveWay() const;

private:
    Common::PlaceCounter places_;
};

}  // namespace Http
