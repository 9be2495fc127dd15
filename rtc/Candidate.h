#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rtc {

// One ICE candidate as carried in SDP ("a=candidate:..." or "candidate:...") plus the media
// identification it belongs to. Parsing is strict and total: a text that is not a candidate
// line throws std::invalid_argument, nothing else is ever thrown for bad input.
class Candidate {
public:
    enum class Family { Unresolved, Ipv4, Ipv6 };
    enum class Type { Unknown, Host, ServerReflexive, PeerReflexive, Relayed };
    enum class TransportType { Unknown, Udp, TcpActive, TcpPassive, TcpSo, TcpUnknown };

    Candidate();
    explicit Candidate(std::string candidate);
    Candidate(std::string candidate, std::string mid);

    // The candidate attribute without "a=" ("candidate:<foundation> <component> ...").
    std::string candidate() const;
    std::string mid() const;
    void hintMid(std::string mid);

    std::string foundation() const { return foundation_; }
    uint32_t component() const { return component_; }
    uint32_t priority() const { return priority_; }
    Type type() const { return type_; }
    TransportType transportType() const { return transportType_; }
    // The connection address as written (an IP literal or a host name) and the port.
    std::string hostname() const { return node_; }
    uint16_t port() const { return port_; }
    Family family() const { return family_; }
    // The numeric address when the text holds an IP literal.
    std::optional<std::string> address() const;

    bool operator==(const Candidate& other) const;
    bool operator!=(const Candidate& other) const { return !(*this == other); }

    // The SDP line: "a=candidate:...".
    operator std::string() const;

private:
    void parse(std::string text);

    std::string foundation_;
    uint32_t component_ = 0;
    uint32_t priority_ = 0;
    std::string transport_;
    std::string node_;
    uint16_t port_ = 0;
    std::string typeText_;
    std::string tail_;
    Type type_ = Type::Unknown;
    TransportType transportType_ = TransportType::Unknown;
    Family family_ = Family::Unresolved;
    std::string mid_;
};

}  // namespace rtc
