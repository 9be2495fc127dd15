#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/Address.h"

namespace Translator {

// What lets a datagram teach the relay where an SSRC lives. Naming the SSRC is not enough: a
// source address is learned for an SSRC only from a packet that comes from the owning session's
// own host, or whose payload is that session's secure key (a key packet, see MakeKeyPacket).
// Without either, the SSRC can never be reached or heard.
struct Proof {
    Transport::Address host;  // the session's peer; only the host counts, not the port
    std::string key;          // the session's secure key; empty: no key packet proves it
};

// The key packet for an SSRC: a 12-byte RTP header (version 2, payload type 96, the SSRC)
// followed by the key. The relay takes it as proof and never forwards it.
std::vector<uint8_t> MakeKeyPacket(uint32_t ssrc, const std::string& key);

}  // namespace Translator
