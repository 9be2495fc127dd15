#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/Address.h"

namespace Translator {

// What lets a datagram teach the relay where an SSRC lives. Naming the SSRC is not enough: a
// source address is learned for an SSRC only from a packet that comes from the owning session's
// own host (and not from one of this process's proxy sockets, Transport::ProxyPorts, which send
// for clients anywhere), or whose payload is the SSRC's proof key (a key packet, see
// MakeKeyPacket). Without either, the SSRC can never be reached or heard.
//
// The proof key is a secret of the owning session: ProofKey of its access token and the SSRC.
// The protocol's secure key is no proof, since the server hands it to every receiver of the
// session's streams.
struct Proof {
    Transport::Address host;  // the session's peer; only the host counts, not the port
    std::string key;          // the SSRC's proof key; empty: no key packet proves it
};

constexpr size_t kProofKeySize = 32;

// HMAC-SHA256 keyed with the session's secret (its access token) over the 14 bytes
// "mv-media-proof" and the SSRC as 4 big-endian bytes: kProofKeySize bytes. Empty when the
// secret is empty or the digest cannot be made. Clients make the same key from the access
// token of their logon.
std::string ProofKey(std::string_view secret, uint32_t ssrc);

// The key packet for an SSRC: a 12-byte RTP header (version 2, payload type 96, the SSRC)
// followed by the key. The relay takes it as proof and never forwards it.
std::vector<uint8_t> MakeKeyPacket(uint32_t ssrc, const std::string& key);

}  // namespace Translator
