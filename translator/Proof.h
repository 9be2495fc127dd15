#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/Address.h"

namespace Translator {

// Where the relay asks the owner of an SSRC to prove a new address: the owning session's own
// connection, which nobody else reads.
class Challenger {
public:
    virtual ~Challenger() = default;
    // A datagram named `ssrc` on relay port `port` from an address that is not proven for it.
    // The owner proves that address with a key packet whose key is ProofKey(its secret, ssrc,
    // nonce), sent from there. Called on the relay's receive thread, without its lock, at most
    // once per Translator::kChallengeInterval for one SSRC; must not block.
    virtual void Challenge(uint32_t ssrc, uint16_t port, const std::string& nonce) = 0;
};

// What lets a datagram teach the relay where an SSRC lives. Naming the SSRC is not enough: a
// source address is learned for an SSRC only from a packet that comes from the owning session's
// own host (and not from one of this process's proxy sockets, Transport::ProxyPorts, which send
// for clients anywhere), or that is a key packet (see MakeKeyPacket) carrying one of the SSRC's
// keys. Without either, the SSRC can never be reached or heard.
//
// A key packet can be seen on the wire and sent again from elsewhere, so each key proves one
// address only: the SSRC's first key, ProofKey(secret, ssrc), is spent by its first arrival;
// a further address is proven with the key of a fresh nonce, which the relay hands the owner
// through `challenger` when a datagram names the SSRC from an unproven address (or the core
// issues for its own senders), and which is spent by its first arrival too.
//
// The secret is the owning session's access token. The protocol's secure key is no proof, since
// the server hands it to every receiver of the session's streams.
struct Proof {
    Transport::Address host;  // the session's peer; only the host counts, not the port
    std::string key;          // the SSRC's first key; empty: no first key proves it
    std::string secret;       // what keys of nonces are made from; empty: none are made
    std::shared_ptr<Challenger> challenger;  // null: the owner is never asked
};

constexpr size_t kProofKeySize = 32;
// Nonces are this many random bytes, written as twice as many lower-case hexadecimal digits.
constexpr size_t kNonceBytes = 16;

// HMAC-SHA256 keyed with the session's secret (its access token) over the 14 bytes
// "mv-media-proof", the SSRC as 4 big-endian bytes and, for a nonce's key, the nonce's text:
// kProofKeySize bytes. Empty when the secret is empty or the digest cannot be made. Clients make
// the same keys from the access token of their logon.
std::string ProofKey(std::string_view secret, uint32_t ssrc, std::string_view nonce = {});

// A fresh nonce: kNonceBytes random bytes as hexadecimal text.
std::string MakeNonce();

// The key packet for an SSRC: a 12-byte RTP header (version 2, payload type 96, the SSRC)
// followed by the key. The relay takes it as proof and never forwards it.
std::vector<uint8_t> MakeKeyPacket(uint32_t ssrc, const std::string& key);

}  // namespace Translator
