/*
 * Holds the TCP connection to a proxy and runs blocking steps on it. Connect stores the settings,
 * resolves and connects, and sets connected_; ConnectToTarget then lets the derived class's
 * RequestTunnel do its handshake, for which Write and Read are provided. Asynchronous operations
 * are run through BlockingIO with a limit and a way to abort them, which is closing the socket.
 */
#include "transport/http/ProxyTunnelImpl.h"

#include <spdlog/spdlog.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/Logger.h"
#include "transport/http/BlockingIO.h"
#include "transport/http/PublicPeer.h"

namespace Transport {

ProxyTunnelImpl::ProxyTunnelImpl(std::string name, std::string resolveFailure,
                                 boost::asio::io_context& ioc, const ProxyTimeouts& timeouts)
    : ioc_(ioc),
      socket_(ioc),
      timeouts_(timeouts),
      systemLog_(Common::GetLogger(Common::kSystemLogger)),
      errorLog_(Common::GetLogger(Common::kErrorLogger)),
      name_(std::move(name)),
      resolveFailure_(std::move(resolveFailure)) {}

ProxyTunnelImpl::~ProxyTunnelImpl() {
    // Named with its class because a virtual call in a destructor does not reach a derived
    // override, whose part of the object is already gone.
    ProxyTunnelImpl::Disconnect();
}

void ProxyTunnelImpl::Connect(const ProxyConfig& settings) {
    host_ = settings.host;
    port_ = settings.port;
    user_ = settings.user;
    password_ = settings.password;

    // The proxy is the operator's setting: any address it resolves to is reached, the way every
    // outbound connection is made (PublicPeer).
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    auto result =
        ResolvePeer(ioc_, host_, std::to_string(port_), nullptr, timeouts_.connect, endpoints);
    if (result.step != PublicPeerResult::Step::kConnected) {
        errorLog_->error("{}: {}: {}", name_, resolveFailure_, result.error.message());
        connected_.exchange(false);
        return;
    }
    // Receives the whole connect limit anew: with the default of 10 s, resolving and connecting
    // may take about 20 s together.
    result = ConnectPeer(ioc_, socket_, endpoints, nullptr, timeouts_.connect);
    if (result.step != PublicPeerResult::Step::kConnected) {
        // Without an address policy, ConnectPeer can still answer kRefused when the remote
        // endpoint cannot be read. That result carries an empty error, whose message would read
        // like success in the log.
        boost::system::error_code ec = result.error;
        if (!ec) ec = boost::asio::error::not_connected;  // the peer was gone at once
        errorLog_->error("{}: Failed to connect to proxy: {}", name_, ec.message());
        connected_.exchange(false);
        return;
    }
    connected_.exchange(true);
    systemLog_->trace("{}: Connected to proxy {}:{}", name_, host_, port_);
}

void ProxyTunnelImpl::ConnectToTarget(std::string_view host, uint16_t port,
                                      const IProxyClient::ResultCallback& callback) {
    if (!connected_.load()) {
        callback(408, "Not connected to proxy");
        return;
    }
    RequestTunnel(host, port, callback);
}

// An abort closes the socket but leaves connected_ set. IsConnected still turns false, since it
// also asks whether the socket is open.
boost::system::error_code ProxyTunnelImpl::Write(boost::asio::const_buffer bytes) {
    return BlockingIO::Run(
        ioc_, timeouts_.write,
        [&](auto handler) { boost::asio::async_write(socket_, bytes, handler); },
        [this] {
            boost::system::error_code ignored;  // closing aborts the pending write
            socket_.close(ignored);
        });
}

boost::system::error_code ProxyTunnelImpl::Read(boost::asio::mutable_buffer bytes,
                                                std::chrono::milliseconds limit) {
    // async_read completes only when the buffer is full or an error occurs, so a reply shorter
    // than the buffer ends as an error, not as a partial success.
    return BlockingIO::Run(
        ioc_, limit, [&](auto handler) { boost::asio::async_read(socket_, bytes, handler); },
        [this] {
            boost::system::error_code ignored;  // closing aborts the pending read
            socket_.close(ignored);
        });
}

void ProxyTunnelImpl::Disconnect() {
    // Cleared before the early return, so the flag also falls when an aborted step has already
    // closed the socket.
    connected_.exchange(false);
    if (!socket_.is_open()) return;
    boost::system::error_code ec;
    socket_.close(ec);
    if (ec) errorLog_->error("{}: Error closing socket: {}", name_, ec.message());
}

}  // namespace Transport
