/*
 * Derives the keys that prove an address for an SSRC and wraps a key in an RTP packet, so that it
 * arrives as ordinary RTP.
 */
#include "translator/Proof.h"

#include <algorithm>

#include "common/Crypto.h"
#include "common/Random.h"

namespace Translator {

namespace {

constexpr size_t kRtpHeader = 12;
constexpr std::string_view kProofLabel = "mv-media-proof";

}  // namespace

std::string ProofKey(std::string_view secret, uint32_t ssrc, std::string_view nonce) {
    if (secret.empty()) return {};
    std::string message(kProofLabel);
    // Shifts of 24, 16, 8 and 0 give the same bytes on any host: 0x01020304 appends 01 02 03 04.
    for (int i = 0; i < 4; ++i) message.push_back(static_cast<char>(ssrc >> (24 - 8 * i)));
    message.append(nonce);
    std::string key = Common::HmacSha256(secret, message);
    if (key.size() != kProofKeySize) return {};
    return key;
}

std::string MakeNonce() { return Common::RandomHex(kNonceBytes); }

std::vector<uint8_t> MakeKeyPacket(uint32_t ssrc, const std::string& key) {
    std::vector<uint8_t> packet(kRtpHeader + key.size(), 0);
    // No padding, extension or CSRC bits, so the key is the whole payload, as Translator::Admit
    // compares it.
    packet[0] = 0x80;
    packet[1] = 96;
    packet[8] = static_cast<uint8_t>(ssrc >> 24);
    packet[9] = static_cast<uint8_t>(ssrc >> 16);
    packet[10] = static_cast<uint8_t>(ssrc >> 8);
    packet[11] = static_cast<uint8_t>(ssrc);
    std::copy(key.begin(), key.end(), packet.begin() + kRtpHeader);
    return packet;
}

}  // namespace Translator
