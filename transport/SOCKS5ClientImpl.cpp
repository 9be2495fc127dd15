/*
 * Carries out the client side of the SOCKS5 handshake with blocking calls built on asynchronous
 * operations, so that each can be given a time limit. Connect reaches the proxy, then
 * SendGreeting, HandleAuthentication and SendConnectRequest each write a request, read the reply
 * and check it, in that order. SOCKS5Protocol builds and judges the bytes, while this code moves
 * them and logs failures. The steps share the socket, the credentials and the method chosen in the
 * greeting. Disconnect sets a stop flag that ends a waiting read.
 */
#include "transport/SOCKS5ClientImpl.h"

#include <spdlog/spdlog.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/Logger.h"
#include "transport/BlockingIO.h"
#include "transport/SOCKS5Protocol.h"

namespace Transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One read's completions may run after the read's call has returned (after a stop); they hold
// this state and touch the socket only while the call is still waiting.
struct ReadState {
    // The timer belongs to the state, so a late read completion can still cancel it after the call
    // has returned.
    explicit ReadState(asio::io_context& ioc) : timer(ioc) {}
    std::atomic<bool> readDone{false};
    std::atomic<bool> timedOut{false};
    bool finished = false;
    boost::system::error_code ec;
    asio::steady_timer timer;
};

}  // namespace

SOCKS5ClientImpl::SOCKS5ClientImpl(boost::asio::io_context& ioc, const ProxyTimeouts& timeouts)
    : ioc_(ioc),
      socket_(ioc),
      timeouts_(timeouts),
      systemLog_(Common::GetLogger(Common::kSystemLogger)),
      errorLog_(Common::GetLogger(Common::kErrorLogger)) {}

SOCKS5ClientImpl::~SOCKS5ClientImpl() {
    Disconnect();
}

void SOCKS5ClientImpl::Connect(std::string_view host, uint16_t port, std::string_view user,
                               std::string_view password) {
    // Copied, because the views need not outlive this call while the later handshake steps still
    // read the user name and password.
    host_ = host;
    port_ = port;
    user_ = user;
    password_ = password;

    tcp::resolver::results_type endpoints;
    // Name lookup and connect are each given the full connect limit, so together they may take
    // longer than it.
    auto ec = BlockingIO::Resolve(ioc_, host_, std::to_string(port_), timeouts_.connect, endpoints);
    if (!ec) ec = BlockingIO::Connect(ioc_, socket_, endpoints, timeouts_.connect);
    if (ec) {
        errorLog_->error("SOCKS5Client: Failed to connect to proxy: {}", ec.message());
        connected_.exchange(false);
        return;
    }
    connected_.exchange(true);
    systemLog_->trace("SOCKS5Client: Connected to proxy {}:{}", host_, port_);
}

// Succeeds only when the whole buffer has been written. A write that runs out of time closes the
// socket, so the handshake cannot go on after it.
bool SOCKS5ClientImpl::Write(const std::vector<uint8_t>& bytes, boost::system::error_code& ec) {
    ec = BlockingIO::Run(
        ioc_, timeouts_.write,
        [&](auto handler) { asio::async_write(socket_, asio::buffer(bytes), handler); },
        [this] {
            boost::system::error_code ignored;  // closing aborts the pending write
            socket_.close(ignored);
        });
    return !ec;
}

template <class Buffer>
bool SOCKS5ClientImpl::ReadWithTimeout(Buffer& buffer, std::chrono::milliseconds limit) {
    // Shared by both handlers, since either may still be queued in the io_context when this call
    // returns.
    auto state = std::make_shared<ReadState>(ioc_);
    state->timer.expires_after(limit);
    asio::async_read(socket_, asio::buffer(buffer),
                     [state](const boost::system::error_code& ec, size_t) {
                         state->ec = ec;
                         state->readDone = true;
                         if (!state->timedOut) state->timer.cancel();
                     });
    state->timer.async_wait([state, this](const boost::system::error_code& ec) {
        // Aborted means the read came first and cancelled the timer. The finished check has to
        // come before any use of this, as the client may be gone by the time a late handler runs.
        if (ec == asio::error::operation_aborted || state->finished) return;
        state->timedOut = true;
        if (!state->readDone) {
            boost::system::error_code ignored;  // closing aborts the read
            // The loop below does not end here: the closed socket completes the read with
            // operation_aborted, which sets readDone and is then reported as a timeout.
            socket_.close(ignored);
        }
    });

    // An io_context that has run out of work stays stopped, and run_one would return 0 at once
    // without running the new handlers.
    ioc_.restart();
    // Runs one handler at a time so that both flags are looked at after each. Other work queued on
    // the same io_context may run here too.
    while (!state->readDone && !stop_.load()) {
        if (ioc_.run_one() == 0) ioc_.restart();
    }
    if (!state->readDone) {
        // Stopped while the read is pending: its completions must not touch this call.
        state->finished = true;
        boost::system::error_code ignored;
        // The cancelled handlers run whenever the io_context is next run. By then they touch only
        // the shared state, not this object.
        socket_.cancel(ignored);
        state->timer.cancel();
        return false;
    }
    // Matters when the timer expires just as the read completes: its handler is then already
    // queued without an error, and cancel cannot take it back. Without this flag it could close
    // the socket during a later read.
    state->finished = true;
    state->timer.cancel();
    if (state->ec) {
        if (state->ec == asio::error::operation_aborted) {
            errorLog_->error("SOCKS5Client: Read operation timed out");
        } else {
            errorLog_->error("SOCKS5Client: Read error: {}", state->ec.message());
        }
        return false;
    }
    return true;
}

// The template's body is visible only in this source file, so code elsewhere can link only against
// the buffer types listed here. A new type needs its own line.
template bool SOCKS5ClientImpl::ReadWithTimeout(std::array<uint8_t, 1>&, std::chrono::milliseconds);
template bool SOCKS5ClientImpl::ReadWithTimeout(std::array<uint8_t, 2>&, std::chrono::milliseconds);
template bool SOCKS5ClientImpl::ReadWithTimeout(std::array<uint8_t, 4>&, std::chrono::milliseconds);
template bool SOCKS5ClientImpl::ReadWithTimeout(std::vector<uint8_t>&, std::chrono::milliseconds);

bool SOCKS5ClientImpl::SendGreeting() {
    const bool withUser = !user_.empty();
    boost::system::error_code ec;
    if (!Write(SOCKS5Protocol::Greeting(withUser), ec)) {
        errorLog_->error("SOCKS5Client: Failed to send greeting: {}", ec.message());
        return false;
    }
    // The reply is two bytes: the protocol version, then the method the proxy picked.
    std::array<uint8_t, 2> reply{};
    if (!ReadWithTimeout(reply, timeouts_.reply)) return false;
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
    // Kept only after the check has accepted it; HandleAuthentication decides by it whether to
    // send credentials.
    method_ = reply[1];
    systemLog_->trace("SOCKS5Client: Greeting successful, method: {}", method_);
    return true;
}

bool SOCKS5ClientImpl::HandleAuthentication() {
    // A user name only offers authentication. When the proxy picks the method without it, nothing
    // may be sent here, as the proxy would take the bytes for the connect request.
    if (user_.empty() || method_ == SOCKS5Protocol::kMethodNone) return true;
    const auto request = SOCKS5Protocol::AuthRequest(user_, password_);
    if (!request) {
        // One length byte each: a longer user name or password cannot be sent as it is.
        errorLog_->error("SOCKS5Client: Failed to send authentication: {}",
                         "user name or password longer than 255 bytes");
        return false;
    }
    boost::system::error_code ec;
    if (!Write(*request, ec)) {
        errorLog_->error("SOCKS5Client: Failed to send authentication: {}", ec.message());
        return false;
    }
    // Two bytes again, but the first is the version of the authentication exchange, not of SOCKS
    // itself.
    std::array<uint8_t, 2> reply{};
    if (!ReadWithTimeout(reply, timeouts_.reply)) return false;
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
    boost::system::error_code ec;
    if (!Write(*request, ec)) {
        errorLog_->error("SOCKS5Client: Failed to send connect request: {}", ec.message());
        return false;
    }
    // Version, reply code, reserved byte and address type. The rest of the reply varies in length,
    // and only the fourth byte tells how, so these four are read on their own.
    std::array<uint8_t, 4> header{};
    // Has a limit of its own, because the proxy answers only after trying to reach the target.
    if (!ReadWithTimeout(header, timeouts_.connectReply)) return false;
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
    size_t addressLength = SOCKS5Protocol::AddressLength(header[3]);
    // A name carries its own length in one byte before it. For a name of 11 bytes the reads are 4,
    // 1, 11 and 2 bytes, 18 in all; for an IPv4 address they are 4, 4 and 2, 10 in all.
    if (header[3] == SOCKS5Protocol::kAddressName) {
        std::array<uint8_t, 1> length{};
        if (!ReadWithTimeout(length, timeouts_.reply)) return false;
        addressLength = length[0];
    }
    // A name of length 0 is accepted and has no bytes to read, so the port follows directly.
    if (addressLength > 0) {
        // The address is not used, but it has to be taken off the stream, or the tunnel's user
        // would receive it as the target's first data.
        std::vector<uint8_t> address(addressLength);
        if (!ReadWithTimeout(address, timeouts_.reply)) return false;
    }
    std::array<uint8_t, 2> boundPort{};
    // The port ends the reply. As each read takes exactly its buffer's size, the next byte on the
    // socket is the first one from the target.
    if (!ReadWithTimeout(boundPort, timeouts_.reply)) return false;
    systemLog_->trace("SOCKS5Client: Connect request successful");
    return true;
}

void SOCKS5ClientImpl::Disconnect() {
    // Set before the socket is closed, so that a read loop woken by the close finds the flag
    // already raised.
    stop_.exchange(true);
    connected_.exchange(false);
    // A second call ends here, as when the destructors of SOCKS5Client and of this class both
    // disconnect.
    if (!socket_.is_open()) return;
    boost::system::error_code ec;
    socket_.close(ec);
    if (ec) errorLog_->error("SOCKS5Client: Error closing socket: {}", ec.message());
}

}  // namespace Transport
