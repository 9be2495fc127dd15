/*
 * Checks how an ICE candidate line is parsed and written back. Accepted lines must yield the
 * expected type, transport, address and port, and survive a trip through their SDP form; broken
 * ones must throw std::invalid_argument.
 */
#include <gtest/gtest.h>

#include "rtc/Candidate.h"

namespace {

using rtc::Candidate;

TEST(CandidateTest, ParsesTheForms) {
    struct Case {
        const char* name;
        const char* text;
        Candidate::Type type;
        Candidate::TransportType transport;
        const char* address;
        uint16_t port;
    };
    // The words are foundation, component, transport, priority, address and port, then typ and the
    // type. The a= prefix is optional, the transport may be in capitals, and a line ending at the
    // very end is tolerated. For TCP the tcptype word picks the transport, here TcpActive.
    const Case cases[] = {
        {"host", "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0",
         Candidate::Type::Host, Candidate::TransportType::Udp, "127.0.0.1", 50000},
        {"with a=", "a=candidate:1 1 UDP 2122260223 127.0.0.1 1 typ host", Candidate::Type::Host,
         Candidate::TransportType::Udp, "127.0.0.1", 1},
        {"srflx",
         "candidate:842163049 1 udp 1677729535 198.51.100.7 61234 typ srflx raddr 0.0.0.0 "
         "rport 0",
         Candidate::Type::ServerReflexive, Candidate::TransportType::Udp, "198.51.100.7", 61234},
        {"ipv6 tcp", "candidate:2 1 tcp 1518280447 ::1 9 typ host tcptype active",
         Candidate::Type::Host, Candidate::TransportType::TcpActive, "::1", 9},
        {"crlf", "candidate:1 1 udp 1 10.0.0.1 5 typ relay\r\n", Candidate::Type::Relayed,
         Candidate::TransportType::Udp, "10.0.0.1", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Candidate cand(c.text, "0");
        EXPECT_EQ(cand.type(), c.type);
        EXPECT_EQ(cand.transportType(), c.transport);
        EXPECT_EQ(cand.address(), c.address);
        EXPECT_EQ(cand.port(), c.port);
        EXPECT_EQ(cand.mid(), "0");
        // The fifth word of the SDP form is the address (what the bridge rewrites).
        const std::string line = cand;
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(line.rfind("a=candidate:", 0), 0u);
        EXPECT_EQ(Candidate(line, "0"), cand);
    }
    // A host name instead of an IP address is accepted by the constructor, but address() then has
    // no value.
    EXPECT_FALSE(Candidate("candidate:1 1 udp 1 host.local 5 typ host").address());
}

TEST(CandidateTest, RefusesBrokenLines) {
    // The numeric rows sit just past the limits: 4294967296 is 2^32, one more than 32 bits hold,
    // and 65536 is one above the highest port. A port with a sign is refused even when its value
    // would fit, as with +5.
    const char* cases[] = {
        "",
        "candidate:",
        "1 1 udp 2122260223 127.0.0.1 50000 typ host",            // no prefix
        "candidate:1 1 udp 2122260223 127.0.0.1 50000 host",      // no typ
        "candidate:1 0 udp 2122260223 127.0.0.1 50000 typ host",  // component 0
        "candidate:1 1 udp 4294967296 127.0.0.1 50000 typ host",  // priority overflow
        "candidate:1 1 udp 1 127.0.0.1 65536 typ host",           // port overflow
        "candidate:1 1 udp 1 127.0.0.1 -1 typ host",
        "candidate:1 1 udp 1 127.0.0.1 +5 typ host",
        "candidate:a-b 1 udp 1 127.0.0.1 5 typ host",      // foundation characters
        "candidate:1 1 udp 1 127.0.0.1 5 typ host x\n\t",  // a line break inside
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_THROW(Candidate{c}, std::invalid_argument);
    }
}

}  // namespace
