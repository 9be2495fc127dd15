#pragma once

#include <cstddef>
#include <memory>

#include "Http/ConnectionLimiter.h"
#include "Http/PeerKey.h"

namespace Http {

// TLS handshakes in progress, in total and per peer address (PeerKey). A connection in its
// handshake holds the TLS stream's state (about 40 KB with OpenSSL's buffers, against a few KB
// for a connection that waits for its request in clear), so their number is bounded well below
// the connection limit: a connection whose ClientHello arrives past a bound is closed at once.
// A handshake holds its turn from the moment its TLS stream is made (once the first record of
// its ClientHello is in) until the handshake ends. Thread-safe.
class TlsHandshakes {
public:
    struct Limits {
        std::size_t total = 0;       // at least 1
        std::size_t perAddress = 0;  // 0: no bound per address
    };
    // The most handshakes in progress in total, and from one address.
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
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { End(); }
        explicit operator bool() const { return state_ != nullptr; }
        void End();

    private:
        friend class TlsHandshakes;
        struct State;
        Turn(std::shared_ptr<State> state, PeerKey peer) : state_(std::move(state)), peer_(peer) {}
        std::shared_ptr<State> state_;
        PeerKey peer_;
    };

    explicit TlsHandshakes(Limits limits);
    ~TlsHandshakes();

    // The bounds the front end's connections share (set at start from the connection limits;
    // until then generous ones).
    static TlsHandshakes& Shared();
    void SetLimits(Limits limits);
    Limits limits() const;

    // A place for a handshake of peer, or an empty turn when a bound is reached.
    Turn TryBegin(const PeerKey& peer);
    std::size_t InProgress() const;

private:
    std::shared_ptr<Turn::State> state_;
};

}  // namespace Http
