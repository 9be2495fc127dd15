// Replies of HTTP CONNECT and SOCKS5 proxies: the status line of a CONNECT reply head and the
// SOCKS5 method selection, authentication reply and CONNECT reply header.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/http/HTTPProxyClient.h"
#include "transport/http/SOCKS5Protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view head(reinterpret_cast<const char*>(data), size);
    const int code = Transport::HTTPProxyClient::ParseStatusCode(head);
    if (code < 0) std::abort();
    // Whatever code came out, 0 included, must come back from a well-formed head built around it.
    const std::string again = "HTTP/1.1 " + std::to_string(code) + " x\r\n\r\n";
    if (Transport::HTTPProxyClient::ParseStatusCode(again) != code) std::abort();

    using P = Transport::SOCKS5Protocol;
    // The three replies take 2 + 2 + 4 separate bytes, so shorter input skips them.
    if (size >= 8) {
        const std::array<uint8_t, 2> method{data[0], data[1]};
        const std::array<uint8_t, 2> auth{data[2], data[3]};
        const std::array<uint8_t, 4> reply{data[4], data[5], data[6], data[7]};
        // The parity of the length picks the login case without spending a byte: 8 bytes give
        // false, 9 give true.
        const bool withUser = (size & 1) != 0;
        if (P::CheckMethodSelection(method, withUser) == P::MethodCheck::Ok &&
            method[1] != P::kMethodNone && !(withUser && method[1] == P::kMethodUserPassword))
            std::abort();
        (void)P::CheckAuthReply(auth);
        if (P::CheckConnectReply(reply) == P::ReplyCheck::Ok && P::AddressLength(reply[3]) > 16)
            std::abort();
    }
    // The cap of 300 also tries names longer than one length byte can hold: a 300-byte name sent
    // with length 44 (300 - 256) would fail the comparison below.
    const std::string host(head.substr(0, 300));
    if (const auto request = P::ConnectRequest(host, 443)) {
        if ((*request)[3] == P::kAddressName && (*request)[4] != host.size()) std::abort();
    }
    return 0;
}
