/*
 * Builds a ProxyTunnelClient whose tunnel is requested by the SOCKS5ClientImpl made here.
 */
#include "transport/http/SOCKS5Client.h"

#include "transport/http/SOCKS5ClientImpl.h"

namespace Transport {

SOCKS5Client::SOCKS5Client(boost::asio::io_context& ioc, const ProxyTimeouts& timeouts)
    : ProxyTunnelClient(std::make_unique<SOCKS5ClientImpl>(ioc, timeouts)) {}

}  // namespace Transport
