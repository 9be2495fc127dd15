#pragma once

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

// host[:port] with the HTTPS default port added when none is given; a bare IPv6 address is
// bracketed first ("::1" -> "[::1]:443").
std::string EnsurePort443(std::string_view hostAndPort);

}  // namespace Transport
