#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Transport {

// Splits a base URL "scheme://host[:port]" in one left-to-right pass. The scheme is kept as
// written (no case folding); everything after the slashes that follow the scheme's colon goes to
// host, and a trailing ":digits" becomes the port. A path is not split off: callers pass base
// URLs only and give the request path to each request. Never fails; the three outputs are
// cleared first.
void ParseURI(std::string_view uri, std::string& scheme, std::string& host, std::string& port);

// The Host field of a request: "host:port", or the host alone when the URL named no port (an
// empty port after the colon is valid but refused by some servers).
std::string HostField(std::string_view host, std::string_view port);

// "host:port" for a peer named by a name or an address (a proxy's CONNECT line and its Host
// field): an IPv6 literal (a host holding a colon, not bracketed yet) in brackets, so that its
// last group cannot be taken for the port ("::1", 443 -> "[::1]:443").
std::string Authority(std::string_view host, uint16_t port);

// host[:port] with the HTTPS default port added when none is given; a bare IPv6 address is
// bracketed first ("::1" -> "[::1]:443").
std::string EnsurePort443(std::string_view hostAndPort);

}  // namespace Transport
