#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "transport/http/HTTPClientOptions.h"

typedef struct ssl_st SSL;

namespace Transport {

// TLS client settings of the outbound HTTPS transports.
class TLSClientContext {
public:
    // A client context: TLS 1.2 at least, compression off, and, unless options.verifyPeer is
    // false, peer verification against options.trustStoreFile or the system trust store. On a
    // trust store that cannot be loaded, ec is set. Throws when OpenSSL cannot make a context.
    static std::unique_ptr<boost::asio::ssl::context> Make(const HTTPClientOptions& options,
                                                           boost::system::error_code& ec);

    // Prepares one connection to host: server name indication (host names only; RFC 6066 has
    // none for address literals) and, when verifying, the name or address the certificate
    // must carry. Returns 0, or the TLS library's error code.
    static unsigned long PrepareConnection(SSL* ssl, const std::string& host, bool verifyPeer);

    // The handshake error's text with the certificate verification result, when there is one.
    static std::string DescribeHandshakeError(SSL* ssl, const boost::system::error_code& ec);

    // The TLS library's text for an error code of PrepareConnection.
    static std::string ErrorText(unsigned long code);
};

}  // namespace Transport
