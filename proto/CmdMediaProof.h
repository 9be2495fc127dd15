#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// "media_proof": the relay received a datagram naming one of the session's SSRCs from an address
// it has not learned for that SSRC, and asks the session to prove that address: a key packet
// from there whose key covers the nonce (docs/STATE.md, "The key packet"). Server to client
// only: it has no command number and GetCommandType never gives it.
namespace Proto::MEDIA_PROOF {

inline constexpr std::string_view NAME = "media_proof";
inline constexpr std::string_view SSRC = "ssrc";
inline constexpr std::string_view PORT = "port";
inline constexpr std::string_view NONCE = "nonce";

struct Command {
    uint32_t ssrc = 0;  // the SSRC to prove
    uint16_t port = 0;  // the relay port it was named on
    std::string nonce;  // hexadecimal text, covered by the key as these ASCII bytes

    Command() = default;
    Command(uint32_t ssrc, uint16_t port, std::string_view nonce)
        : ssrc(ssrc), port(port), nonce(nonce) {}

    // {"media_proof":{"ssrc":..,"port":..,"nonce":".."}}, every member always written.
    std::string Serialize() const;
    // False after a logged JSON syntax error; other faults throw (proto/JsonReader.h).
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::MEDIA_PROOF
