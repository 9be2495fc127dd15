#pragma once

#include <string>
#include <string_view>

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
// no user information) and a port that is empty or decimal. The addresses the name resolves to
// are judged at each delivery by the outbound address policy (transport/http/AddressPolicy.h).
bool IsAcceptableEndpoint(std::string_view url);

}  // namespace Processor
