// URL splitting of base URLs (configured service addresses).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/http/URI.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string scheme, host, port;
    Transport::ParseURI(in, scheme, host, port);
    if (scheme.size() + host.size() + port.size() > in.size()) std::abort();
    for (char c : port) {
        if (c < '0' || c > '9') std::abort();
    }
    // Input in the standard form "scheme://host[:port]" with no colon left in host, rebuilt
    // from its pieces, splits into the same pieces.
    const bool standard = in.substr(scheme.size()).substr(0, 3) == "://" &&
                          in.size() > scheme.size() + 3 && in[scheme.size() + 3] != '/' &&
                          host.find(':') == std::string::npos;
    if (standard) {
        const std::string again = scheme + "://" + host + (port.empty() ? "" : ":" + port);
        std::string s2, h2, p2;
        Transport::ParseURI(again, s2, h2, p2);
        if (s2 != scheme || h2 != host || p2 != port) std::abort();
    }
    const std::string withPort = Transport::EnsurePort443(in);
    if (!in.empty() && withPort.size() < in.size()) std::abort();
    return 0;
}
