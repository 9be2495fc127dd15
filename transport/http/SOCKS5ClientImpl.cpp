/*
 * Opens a tunnel through a SOCKS5 proxy by trading short binary messages with it over the base
 * class's Read and Write. RequestTunnel runs greeting, authentication and connect request in that
 * order, and a failed step ends the sequence. SOCKS5Protocol builds the bytes and judges the
 * replies; the steps here do the transfers and the logging. The greeting leaves the proxy's choice
 * in method_ for the authentication step, and stop_ makes later reads fail once Disconnect was
 * called.
 */
#include "transport/http/SOCKS5ClientImpl.h"

#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/error.hpp>
#include <vector>

#include "transport/http/SOCKS5Protocol.h"

namespace Transport {

namespace asio = boost::asio;

SOCKS5ClientImpl::SOCKS5ClientImpl(boost::asio::io_context& ioc, const ProxyTimeouts& timeouts)
    : ProxyTunnelImpl("SOCKS5Client", "Failed to connect to proxy", ioc, timeouts) {}

// Calls the callback once, at the first failed step or after the last one. The status is coarse:
// 407 stands for anything that went wrong while authenticating, a timeout included, so the cause
// has to be looked up in the log.
void SOCKS5ClientImpl::RequestTunnel(std::string_view host, uint16_t port,
                                     const IProxyClient::ResultCallback& callback) {
    if (!SendGreeting()) {
        callback(408, "Wrong server - not a SOCKS5 proxy");
        return;
    }
    if (!HandleAuthentication()) {
        callback(407, "Authentication failed");
        return;
    }
    if (!SendConnectRequest(host, port)) {
        callback(408, "Failed to send connect request");
        return;
    }
    callback(200, "");
}

// Does not test stop_ itself: a step that writes also reads a reply afterwards, and that read
// fails once stop_ is set.
bool SOCKS5ClientImpl::WriteStep(boost::asio::const_buffer bytes, std::string_view what) {
    const auto ec = Write(bytes);
    if (ec) errorLog_->error("SOCKS5Client: {}: {}", what, ec.message());
    return !ec;
}

bool SOCKS5ClientImpl::ReadWithTimeout(boost::asio::mutable_buffer buffer,
                                       std::chrono::milliseconds limit) {
    if (stop_.load()) return false;  // after Disconnect: no handshake, nothing logged
    const auto ec = Read(buffer, limit);
    if (!ec) return true;
    if (ec == boost::asio::error::timed_out) {
        errorLog_->error("SOCKS5Client: Read operation timed out");
    } else {
        errorLog_->error("SOCKS5Client: Read error: {}", ec.message());
    }
    return false;
}

bool SOCKS5ClientImpl::SendGreeting() {
    // The same flag shapes the offer and the check, so a proxy that picks user name/password (05
    // 02) without having been offered it is turned down as Unexpected.
    const bool withUser = !user_.empty();
    const auto greeting = SOCKS5Protocol::Greeting(withUser);
    if (!WriteStep(asio::buffer(greeting), "Failed to send greeting")) return false;
    std::array<uint8_t, 2> reply{};
    if (!ReadWithTimeout(asio::buffer(reply), timeouts_.reply)) return false;
    switch (SOCKS5Protocol::CheckMethodSelection(reply, withUser)) {
        case SOCKS5Protocol::MethodCheck::BadVersion:
            errorLog_->error("SOCKS5Client: Invalid SOCKS version in greeting response: 0x{:02X}",
                             reply[0]);
            return false;
        case SOCKS5Protocol::MethodCheck::NoAcceptable:
            errorLog_->error("SOCKS5Client: No acceptable authentication method");
            return false;
        case SOCKS5Protocol::MethodCheck::Unexpected:
            errorLog_->error("SOCKS5Client: Server chose unexpected method: {}", reply[1]);
            return false;
        case SOCKS5Protocol::MethodCheck::Ok:
            break;
    }
    // Stored only after the check, so it is 0x00 or, when a user name was offered, 0x02.
    method_ = reply[1];
    systemLog_->trace("SOCKS5Client: Greeting successful, method: {}", method_);
    return true;
}

bool SOCKS5ClientImpl::HandleAuthentication() {
    // With a user name set, both methods were offered. A proxy that picked 0x00 expects the
    // connect request next and would misread credentials sent now.
    if (user_.empty() || method_ == SOCKS5Protocol::kMethodNone) return true;
    const auto request = SOCKS5Protocol::AuthRequest(user_, password_);
    if (!request) {
        // One length byte each: a longer user name or password cannot be sent as it is.
        errorLog_->error("SOCKS5Client: Failed to send authentication: {}",
                         "user name or password longer than 255 bytes");
        return false;
    }
    if (!WriteStep(asio::buffer(*request), "Failed to send authentication")) return false;
    std::array<uint8_t, 2> reply{};
    if (!ReadWithTimeout(asio::buffer(reply), timeouts_.reply)) return false;
    switch (SOCKS5Protocol::CheckAuthReply(reply)) {
        case SOCKS5Protocol::AuthCheck::BadVersion:
            errorLog_->error("SOCKS5Client: Invalid auth version in response: 0x{:02X}",
                             reply[0]);
            return false;
        case SOCKS5Protocol::AuthCheck::Refused:
            errorLog_->error("SOCKS5Client: Authentication failed with status: 0x{:02X}",
                             reply[1]);
            return false;
        case SOCKS5Protocol::AuthCheck::Ok:
            break;
    }
    systemLog_->trace("SOCKS5Client: Authentication successful");
    return true;
}

bool SOCKS5ClientImpl::SendConnectRequest(std::string_view host, uint16_t port) {
    const auto request = SOCKS5Protocol::ConnectRequest(host, port);
    if (!request) {
        errorLog_->error("SOCKS5Client: Failed to send connect request: {}",
                         "target host name empty or longer than 255 bytes");
        return false;
    }
    if (!WriteStep(asio::buffer(*request), "Failed to send connect request")) return false;
    std::array<uint8_t, 4> header{};
    // The proxy answers after trying to reach the target itself, so this read has a limit of its
    // own; the remaining parts of the reply use the ordinary one.
    if (!ReadWithTimeout(asio::buffer(header), timeouts_.connectReply)) return false;
    switch (SOCKS5Protocol::CheckConnectReply(header)) {
        case SOCKS5Protocol::ReplyCheck::BadVersion:
            errorLog_->error("SOCKS5Client: Invalid SOCKS version in connect response: 0x{:02X}",
                             header[0]);
            return false;
        case SOCKS5Protocol::ReplyCheck::BadReserved:
            errorLog_->error(
                "SOCKS5Client: Invalid reserved field in connect response: 0x{:02X}", header[2]);
            return false;
        case SOCKS5Protocol::ReplyCheck::Refused:
            errorLog_->error("SOCKS5Client: Connect request failed with code: {}", header[1]);
            return false;
        case SOCKS5Protocol::ReplyCheck::BadAddressType:
            errorLog_->error("SOCKS5Client: Unsupported address type in response: {}",
                             header[3]);
            return false;
        case SOCKS5Protocol::ReplyCheck::Ok:
            break;
    }
    // The reply has no fixed size: after the header come 4 or 16 address bytes, or for a name one
    // length byte and that many bytes. With header 05 00 00 03 and length 9, nine name bytes and
    // two port bytes remain.
    size_t addressLength = SOCKS5Protocol::AddressLength(header[3]);
    if (header[3] == SOCKS5Protocol::kAddressName) {
        std::array<uint8_t, 1> length{};
        if (!ReadWithTimeout(asio::buffer(length), timeouts_.reply)) return false;
        addressLength = length[0];
    }
    if (addressLength > 0) {
        std::vector<uint8_t> address(addressLength);
        if (!ReadWithTimeout(asio::buffer(address), timeouts_.reply)) return false;
    }
    // The bound address and port are not used, yet they must be read to the last byte: what
    // follows belongs to the tunnel, and leftovers would appear as its first data.
    std::array<uint8_t, 2> boundPort{};
    if (!ReadWithTimeout(asio::buffer(boundPort), timeouts_.reply)) return false;
    systemLog_->trace("SOCKS5Client: Connect request successful");
    return true;
}

void SOCKS5ClientImpl::Disconnect() {
    // Set before the base class disconnects, so a handshake step still under way finds the flag at
    // its next read. Nothing sets it back to false, which makes the stop final.
    stop_.exchange(true);
    ProxyTunnelImpl::Disconnect();
}

}  // namespace Transport
