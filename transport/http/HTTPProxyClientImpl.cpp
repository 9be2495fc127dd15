/*
 * Asks the proxy for a tunnel over a socket that is already connected: it sends the CONNECT
 * request, reads the reply head and reports the outcome. Each path through RequestTunnel calls the
 * callback exactly once, with 200 only when the proxy granted the tunnel. The reply is read no
 * further than its blank line, so bytes that follow it stay in the socket for whoever uses the
 * tunnel next.
 */
#include "transport/http/HTTPProxyClientImpl.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/socket_base.hpp>

#include "transport/http/BlockingIO.h"
#include "transport/http/HTTPProxyClient.h"

namespace Transport {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// How many bytes can be read without passing the end of the head: 4 minus the longest suffix
// of what is buffered that is a prefix of CR LF CR LF.
size_t SafeReadSize(std::string_view buffered) {
    // The longest suffix is tried first: text ending in CR LF CR also ends in CR, and matching
    // that alone would allow 3 bytes where only 1 is left of the head.
    for (size_t k = 3; k > 0; --k) {
        if (buffered.size() >= k && buffered.substr(buffered.size() - k) == kHeadEnd.substr(0, k))
            return kHeadEnd.size() - k;
    }
    return kHeadEnd.size();
}

bool HasControlOrSpace(std::string_view text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

HTTPProxyClientImpl::HTTPProxyClientImpl(boost::asio::io_context& ioc,
                                         const ProxyTimeouts& timeouts)
    : ProxyTunnelImpl("HTTPProxyClient", "Failed to resolve proxy host", ioc, timeouts) {}

// Local failures share the callback's number space with the proxy's statuses: 408 for a closed
// socket, 400 for a bad host or a failed write or read. Only the message tells such a 400 from one
// the proxy sent.
void HTTPProxyClientImpl::RequestTunnel(std::string_view host, uint16_t port,
                                        const IProxyClient::ResultCallback& callback) {
    if (!socket_.is_open()) {
        errorLog_->error("HTTPProxyClient: Socket is not open before sending CONNECT request");
        callback(408, "Socket is not open");
        return;
    }
    if (host.empty() || HasControlOrSpace(host)) {
        // The host goes into the request line: CR LF or spaces would inject fields or requests.
        const std::string message = "Failed to send CONNECT request: invalid target host";
        errorLog_->error("HTTPProxyClient: {}", message);
        callback(400, message);
        return;
    }
    const std::string request =
        HTTPProxyClient::BuildConnectRequest(host, port, user_, password_);

    boost::system::error_code ignored;  // option failures do not stop the tunnel
    socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    // Lets a later close of the socket wait up to 10 seconds for unsent data.
    socket_.set_option(asio::socket_base::linger(true, 10), ignored);

    auto ec = Write(asio::buffer(request));
    if (ec) {
        errorLog_->error("HTTPProxyClient: Failed to send CONNECT request: {}", ec.message());
        callback(400, "Failed to send CONNECT request: " + ec.message());
        return;
    }

    const std::string head = ReadReplyHead(ec);
    if (ec) {
        errorLog_->error("HTTPProxyClient: Failed to read response: {}", ec.message());
        callback(400, "Failed to read response: " + ec.message());
        return;
    }

    // A head without a number gives 0, which takes the failure path below just as a 502 would.
    const int status = HTTPProxyClient::ParseStatusCode(head);
    if (status == 200) {
        systemLog_->trace("HTTPProxyClient: CONNECT request successful to {}:{}", host, port);
        callback(200, "");
        return;
    }
    const std::string message = status == 407
                                    ? std::string("HTTP proxy requires authentication (407)")
                                    : "HTTP proxy returned status: " + std::to_string(status);
    errorLog_->error("HTTPProxyClient: CONNECT request failed: {}", message);
    callback(status, message);
}

std::string HTTPProxyClientImpl::ReadReplyHead(boost::system::error_code& ec) {
    std::string head;
    // One deadline covers the whole reply: each read gets only the time that is left, so a proxy
    // sending a few bytes at a time cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeouts_.connectReply;
    // The size test must come first, since with fewer than 4 bytes the subtraction would wrap
    // around and substr would throw.
    while (head.size() < kHeadEnd.size() ||
           std::string_view(head).substr(head.size() - kHeadEnd.size()) != kHeadEnd) {
        // Checked only while the head is incomplete and before the next read, so a head of 16383
        // bytes may still grow by up to 4.
        if (head.size() >= HTTPProxyClient::kMaxReplyHead) {
            ec = asio::error::message_size;
            return {};
        }
        // "HTTP/1.1 200 OK" with its blank line is 19 bytes, read as 4, 4, 4, 4 and 3: after 16
        // bytes the text ends in CR, so three more complete the end mark.
        const size_t want = SafeReadSize(head);
        const size_t old = head.size();
        head.resize(old + want);
        ec = Read(asio::buffer(head.data() + old, want), BlockingIO::Left(deadline));
        if (ec) return {};
    }
    return head;
}

}  // namespace Transport
