/*
 * Does the text work of the CONNECT dialogue, composing the request head and finding the status in
 * the reply head. Both functions are static and keep no state; the socket work belongs to the
 * implementation object that the constructor hands to the base class.
 */
#include "transport/http/HTTPProxyClient.h"

#include "common/Base64.h"
#include "transport/http/HTTPProxyClientImpl.h"
#include "transport/http/URI.h"

namespace Transport {

HTTPProxyClient::HTTPProxyClient(boost::asio::io_context& ioc, const ProxyTimeouts& timeouts)
    : ProxyTunnelClient(std::make_unique<HTTPProxyClientImpl>(ioc, timeouts)) {}

// The host goes in unchecked, so the caller must have rejected spaces and control characters, as
// RequestTunnel does. A password without a user name is ignored.
std::string HTTPProxyClient::BuildConnectRequest(std::string_view host, uint16_t port,
                                                 std::string_view user,
                                                 std::string_view password) {
    const std::string target = Authority(host, port);
    std::string head = "CONNECT " + target + " HTTP/1.1\r\n";
    head += "Host: " + target + "\r\n";
    head += "Proxy-Connection: Keep-Alive\r\n";
    head += "User-Agent: Meridvolta/1.0\r\n";
    if (!user.empty()) {
        std::string credentials(user);
        credentials += ':';
        credentials += password;
        head += "Proxy-Authorization: Basic " + Common::toBase64(credentials) + "\r\n";
    }
    head += "\r\n";
    return head;
}

int HTTPProxyClient::ParseStatusCode(std::string_view head) {
    const auto lineEnd = head.find("\r\n");
    // Without a CR LF, lineEnd is npos and the whole text is taken as the line. "HTTP/1.1 407
    // Denied" gives 407.
    std::string_view line = head.substr(0, lineEnd);
    auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    size_t i = 0;
    while (i < line.size() && isSpace(line[i])) ++i;
    while (i < line.size() && !isSpace(line[i])) ++i;  // the HTTP version, not examined
    while (i < line.size() && isSpace(line[i])) ++i;
    int code = 0;
    int digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        // Nine digits reach 999999999 at most, which fits a 32-bit int; the tenth returns before
        // the multiplication could overflow.
        if (++digits > 9) return 0;  // no status code has that many digits
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

}  // namespace Transport
