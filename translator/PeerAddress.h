#pragma once

#include <string>
#include <string_view>

#include "transport/Address.h"

namespace Translator {

// Address comparisons of the relay. An IPv4 peer seen by an IPv6 (dual-stack) socket arrives as
// an IPv4-mapped IPv6 address (::ffff:a.b.c.d); both forms name the same peer here.

// Same host and port.
bool SamePeer(const Transport::Address& a, const Transport::Address& b);
// Same host; ports are not compared. Never true when either has no type.
bool SameHost(const Transport::Address& a, const Transport::Address& b);

}  // namespace Translator

namespace Translator {

// A numeric IPv4 or IPv6 host text ("192.0.2.1", "::ffff:192.0.2.1") as an address with port 0;
// type None for anything else. Never resolves names.
Transport::Address ParseHost(std::string_view host);

}  // namespace Translator
