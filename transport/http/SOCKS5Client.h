#pragma once

#include "transport/http/ProxyTimeouts.h"
#include "transport/http/ProxyTunnelClient.h"

namespace Transport {

// Tunnel through a SOCKS5 proxy (RFC 1928), with user name/password authentication (RFC 1929)
// when a user name is set. Every read and write of the handshake has a time limit. Disconnect
// is final: after it a new Connect succeeds, but no handshake runs on it.
class SOCKS5Client : public ProxyTunnelClient {
public:
    // ioc must outlive the client; the handshake runs it on the calling thread.
    explicit SOCKS5Client(boost::asio::io_context& ioc, const ProxyTimeouts& timeouts = {});
};

}  // namespace Transport
