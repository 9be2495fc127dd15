#pragma once

#include <string>
#include <string_view>

namespace boost::asio::ip {
class address;
}

// Where a push service endpoint points, and whether the server may send to it.
namespace Processor {

struct ParsedUrl {
    std::string scheme;
    std::string host;
    std::string port;
    std::string target;
    std::string origin;  // scheme "://" host, never the port
};

// Splits url at "://", the first '/' after it and the last ':' of the authority (not when the
// authority holds a ']'); the port defaults to 443 for "https", else 80, the target to "/".
// False for an empty url, one without "://" or one with an empty host.
bool parse_url(std::string_view url, ParsedUrl& out);

// Whether an endpoint may be stored and sent to: "https", a host name (no address literal,
// no user information) and a port that is empty or decimal. Addresses are judged after
// resolution by IsDeliverableAddress.
bool IsAcceptableEndpoint(std::string_view url);

// False for addresses inside the server's own networks: loopback (unless allowLoopback, a
// setting for tests), private (RFC 1918, unique local), link-local, unspecified, multicast,
// carrier-grade NAT, and IPv4 addresses mapped into IPv6 that are any of these.
bool IsDeliverableAddress(const boost::asio::ip::address& address, bool allowLoopback);

}  // namespace Processor
