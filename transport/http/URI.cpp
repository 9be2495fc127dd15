/*
 * Splits base URLs and joins host and port again in the forms that requests and proxies need.
 * ParseURI keeps the brackets of an IPv6 host and HostField adds none, while Authority and
 * EnsurePort443 bracket a bare IPv6 address themselves.
 */
#include "transport/http/URI.h"

namespace Transport {
namespace {

bool all_digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

void ParseURI(std::string_view uri, std::string& scheme, std::string& host, std::string& port) {
    scheme.clear();
    host.clear();
    port.clear();

    bool colonSeen = false;
    bool nonSlashSeen = false;
    long counter = 0;
    long p = -1;  // position of the last colon after the scheme, counted with skipped slashes
    for (char c : uri) {
        if (!colonSeen) {
            if (c == ':') {
                colonSeen = true;
            } else {
                scheme.push_back(c);
            }
            continue;
        }
        if (c != '/') nonSlashSeen = true;
        if (nonSlashSeen) {
            host.push_back(c);
            if (c == ':') p = counter;
        }
        ++counter;
    }
    if (p <= 1) return;

    // Positions count the two slashes of "//"; with another number of slashes the split is off
    // by the difference, so clamp to the host text to stay inside it.
    const auto portStart = static_cast<size_t>(p - 1);
    if (portStart > host.size()) return;
    port = host.substr(portStart);
    if (all_digits(port)) {
        const auto hostEnd = static_cast<size_t>(p - 2);
        host.resize(hostEnd < host.size() ? hostEnd : host.size());
    } else {
        port.clear();
    }
}

std::string HostField(std::string_view host, std::string_view port) {
    std::string field(host);
    if (!port.empty()) {
        field.push_back(':');
        field.append(port);
    }
    return field;
}

std::string Authority(std::string_view host, uint16_t port) {
    // front() is reached only after a colon was found, so the host is not empty there.
    const bool ipv6 = host.find(':') != std::string_view::npos && host.front() != '[';
    std::string authority = ipv6 ? "[" + std::string(host) + "]" : std::string(host);
    return authority + ":" + std::to_string(port);
}

std::string EnsurePort443(std::string_view hostAndPort) {
    const std::string in(hostAndPort);
    // Without a host no port is added, as ":443" alone would name no peer.
    if (in.empty()) return {};
    if (in.front() == '[') {
        const auto close = in.find(']');
        if (close != std::string::npos && close + 1 < in.size() && in[close + 1] == ':') {
            const std::string_view portText = std::string_view(in).substr(close + 2);
            if (!portText.empty() && all_digits(portText)) return in;
        }
        return in + ":443";
    }
    const auto colon = in.find(':');
    if (colon == std::string::npos || colon + 1 == in.size()) return in + ":443";
    // A second colon without a leading bracket is taken as a bare IPv6 address, so its last group
    // is not read as a port: "::1:8443" becomes "[::1:8443]:443".
    if (in.find(':', colon + 1) != std::string::npos) return "[" + in + "]:443";
    if (all_digits(std::string_view(in).substr(colon + 1))) return in;
    return in + ":443";
}

}  // namespace Transport
