#include "translator/Proof.h"

#include <algorithm>

#include "common/Crypto.h"

namespace Translator {

namespace {

constexpr size_t kRtpHeader = 12;
constexpr std::string_view kProofLabel = "mv-media-proof";

}  // namespace

std::string ProofKey(std::string_view secret, uint32_t ssrc) {
    if (secret.empty()) return {};
    uint8_t message[kProofLabel.size() + 4];
    std::copy(kProofLabel.begin(), kProofLabel.end(), message);
    for (int i = 0; i < 4; ++i) {
        message[kProofLabel.size() + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
    std::string key = Common::HmacSha256(
        secret, std::string_view(reinterpret_cast<const char*>(message), sizeof message));
    if (key.size() != kProofKeySize) return {};
    return key;
}

std::vector<uint8_t> MakeKeyPacket(uint32_t ssrc, const std::string& key) {
    std::vector<uint8_t> packet(kRtpHeader + key.size(), 0);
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
